// Bounded random-input test of the preprocessor: random and mutated directive
// texts over a fixture tree that holds cycles, links and files outside the
// shader folder. Every run must end, never crash, never read or write outside
// "shaders/", and keep its output bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/shaders/preprocess.h"
#include "support/shader_test_env.h"

namespace {

constexpr int kIterations = 2000;
// Stands in one file inside the asset folder and one beside that folder, both outside "shaders/",
// so finding it in an output shows that a forbidden file was read.
constexpr const char* kSecret = "SECRET_OUTSIDE_TREE";

// All draws come from one engine in a fixed order, so a seed repeats its inputs with the same
// standard library. Adding or moving a draw shifts the inputs that follow it.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1. n must be at least 1, so a caller with a possibly empty string has to
  // test it first, as mutate does.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Mostly names that resolve, so that expansions nest; the rest probe refusals.
  std::string name() {
    static const char* good[] = {"a.glsl", "b.glsl", "sub/c.glsl", "sub/../a.glsl", "./b.glsl", "sub//c.glsl"};
    static const char* bad[] = {"missing.glsl",  "../secret.glsl", "../../outside/secret.glsl",
                                "/etc/hostname", "link.glsl",      "dirlink/secret.glsl",
                                "sub",           "",               "..",
                                "C:\\x.glsl",  "shaders/a.glsl"};
    // A non-empty allowed_ replaces both lists, for clean and other texts alike.
    if (!allowed_.empty()) {
      return allowed_[pick(static_cast<int>(allowed_.size()))];
    }
    if (clean_ || pick(4) != 0) {
      return good[pick(static_cast<int>(std::size(good)))];
    }
    return bad[pick(static_cast<int>(std::size(bad)))];
  }

  std::string line() {
    int kind = pick(20);
    // Kind 11 names sub/c.glsl whatever allowed_ holds, which inside that file would be a cycle,
    // or gives no name at all; kind 12 may pass the length limit; kind 15 names random bytes. A
    // clean text gets an ordinary include instead.
    if (clean_ && (kind == 11 || kind == 12 || kind == 15)) {
      kind = 0;
    }
    switch (kind) {
      case 0:
      case 1:
      case 2:
        return "#include \"" + name() + "\"";
      case 3:
        return "#include <shaders/" + name() + ">";
      case 4:
        return "#include <" + name() + ">";
      case 5:
      case 6:
      case 7:
        return "#include_multiple \"" + name() + "\"";
      case 8:
      case 9:
        // INLINE_0 to INLINE_3 are the slots the test may define, so both present and absent ones
        // are met.
        return "#inline <INLINE_" + std::to_string(pick(4)) + ">";
      case 10:
        return "#note" + std::string(pick(3), ' ') + "n";
      case 11:
        return pick(4) ? "#include_multiple <shaders/sub/c.glsl>" : "#include";
      case 12:
        // Three in four lines have exactly the longest accepted length; the others are one to
        // three bytes over it.
        return std::string(pick(4) ? kShaderMaxLineLength : kShaderMaxLineLength + 1 + pick(3), 'l');
      case 13:
        // Requests a dump when the text is loaded from a file, so the runs exercise writing as
        // well as reading.
        return "#define DUMP_PREPROCESSED 1";
      case 14:
        return random_bytes(pick(40));
      case 15:
        return "#include \"" + random_bytes(pick(12)) + "\"";
      case 16:
        return "#inline <" + random_bytes(pick(6)) + ">";
      default:
        return "float v" + std::to_string(pick(100)) + " = 1.0;";
    }
  }

  std::string random_bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += static_cast<char>(pick(256));
    }
    return s;
  }

  // A text; a clean one has only lines that can succeed.
  std::string text(int max_lines, bool clean = false) {
    clean_ = clean;
    std::string out;
    int lines = pick(max_lines + 1);
    for (int i = 0; i < lines; ++i) {
      out += line();
      out += pick(5) == 0 ? "\r\n" : "\n";
    }
    // Cutting one byte gives a text without its final line feed; after "\r\n" it leaves a lone
    // "\r" at the end.
    if (pick(3) == 0 && !out.empty()) {
      out.pop_back();
    }
    clean_ = false;
    return out;
  }

  // Flips, inserts and deletes a few bytes.
  std::string mutate(std::string s) {
    int edits = 1 + pick(4);
    for (int i = 0; i < edits; ++i) {
      int op = pick(3);
      // An empty string has no position to draw, and only the insertion below can then change it.
      std::size_t at = s.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(s.size())));
      if (op == 0 && !s.empty()) {
        s[at] = static_cast<char>(pick(256));
      } else if (op == 1) {
        static const char* tokens[] = {"<", ">", "\"", "\n", "\r", "#include ", "#inline ", "../", "/", "\0"};
        s.insert(at, tokens[pick(static_cast<int>(std::size(tokens)))]);
      } else if (!s.empty()) {
        // The count may reach past the end; erase stops there.
        s.erase(at, 1 + pick(4));
      }
    }
    return s;
  }

  // Names a clean text may include (empty: any); keeps generated trees acyclic.
  std::vector<std::string> allowed_;

 private:
  std::mt19937 rng_;
  bool clean_ = false;
};

class PreprocessFuzzTest : public ShaderTest {
 protected:
  // Mostly an acyclic tree (a may include b and c, b may include c, c nothing
  // that nests); sometimes any texts, cycles included.
  void write_tree(Generator& gen) {
    if (gen.pick(4) == 0) {
      for (const char* file : {"shaders/a.glsl", "shaders/b.glsl", "shaders/sub/c.glsl"}) {
        write_asset(file, gen.text(6));
      }
      return;
    }
    // The lists are relative to the folder of the file written next: leaf.glsl lies in
    // shaders/sub/, beside c.glsl.
    gen.allowed_ = {"leaf.glsl"};
    write_asset("shaders/sub/c.glsl", gen.text(4, true));
    gen.allowed_ = {"sub/c.glsl"};
    write_asset("shaders/b.glsl", gen.text(5, true));
    gen.allowed_ = {"b.glsl", "sub/c.glsl", "./b.glsl"};
    write_asset("shaders/a.glsl", gen.text(6, true));
    // Left set, the list would also restrict the fuzz texts, and the names that must be refused
    // would no longer be drawn.
    gen.allowed_.clear();
  }
};

TEST_F(PreprocessFuzzTest, RandomInputsStayInsideTheTreeAndEnd) {
  write_asset("secret.glsl", std::string(kSecret) + "\n");
  testenv::write_text_file(dir_.path() / "outside/secret.glsl", std::string(kSecret) + "\n");
  write_asset("shaders/sub/leaf.glsl", "float leaf = 1.0;\n");
  write_asset("shaders/a.glsl", "#include \"b.glsl\"\n");
  write_asset("shaders/b.glsl", "#include_multiple \"a.glsl\"\n");
  // Both links have names inside "shaders/" but targets outside it, so a check of the spelling
  // alone would let them through. The names are among the bad ones of the generator.
  std::filesystem::create_symlink(asset("secret.glsl"), asset("shaders/link.glsl"));
  std::filesystem::create_directory_symlink(dir_.path() / "outside", asset("shaders/dirlink"));

  Generator gen(20240611u);
  std::string previous = gen.text(10);
  int succeeded = 0;
  std::size_t largest = 0;
  std::size_t included = 0;
  for (int i = 0; i < kIterations; ++i) {
    if (i % 10 == 0) {
      write_tree(gen);
    }
    const int mode = gen.pick(3);
    // A mutation starts from the last input, which may itself be mutated, so edits pile up until a
    // fresh text is drawn.
    std::string text = mode == 0 ? gen.text(10) : mode == 1 ? gen.text(10, true) : gen.mutate(previous);
    previous = text;
    DefineMap defines;
    for (int k = 0; k < 4; ++k) {
      if (gen.pick(2)) {
        defines["INLINE_" + std::to_string(k)] =
            ShaderText::shipped(gen.pick(3) ? gen.text(3, true) : gen.mutate(gen.text(3)));
      }
    }
    std::vector<std::string> includes, notes;
    PreprocessResult result;
    if (gen.pick(4) == 0) {
      write_asset("shaders/top.glsl", text);
      auto loaded = shaderLoadPreprocessInclude("shaders/top.glsl", defines, includes, notes);
      // The loader returns only an optional text, so result.errors stays empty on this path even
      // after a failure.
      result.success = loaded.has_value();
      result.text = loaded.value_or("");
    } else {
      // The base decides where quoted names are looked up: beside top.glsl for a shader path, from
      // the asset folder for a bracketed label. With the label, "shaders/a.glsl" resolves and
      // "a.glsl" does not.
      result = shaderPreprocessInclude(text, gen.pick(2) ? "shaders/top.glsl" : "[text:fuzz]", defines, includes,
                                       notes);
    }
    SCOPED_TRACE("iteration " + std::to_string(i));
    ASSERT_EQ(result.text.find(kSecret), std::string::npos);
    ASSERT_LE(result.text.size(), kShaderMaxPreprocessedSize + 2 * (kShaderMaxLineLength + 64));
    for (const std::string& include : includes) {
      // Listed paths must already be in resolved form: resolving one again has to give the same
      // string.
      ASSERT_EQ(shader_include_resolve(include).value_or(""), include) << include;
    }
    if (!result.success) {
      // Trips only when errors, output and input are all empty: an empty text may not fail
      // silently.
      ASSERT_FALSE(result.errors.empty() && result.text.empty() && text.empty());
    }
    EventLog::Clear();  // each input's messages start from an empty log
    succeeded += result.success ? 1 : 0;
    largest = std::max(largest, result.text.size());
    included += includes.size();
  }
  // The inputs reached both outcomes and nested expansions.
  EXPECT_GT(succeeded, kIterations / 5);
  EXPECT_LT(succeeded, kIterations);
  EXPECT_GT(included, static_cast<std::size_t>(kIterations / 4));
  EXPECT_GT(largest, 1000u);

  // Every file the runs read was inside the shader folder, and nothing was
  // written outside the asset folder.
  std::istringstream used(testenv::read_text_file(dir_.path() / "resources_used.txt"));
  // Each line of the list is a copy command of the form cp --parents '<asset folder>/<relative>'
  // assets/, from which the relative path is cut out below.
  const std::string prefix = "cp --parents '" + (dir_.path() / "assets/").string();
  std::string line;
  int reads = 0;
  while (std::getline(used, line)) {
    ++reads;
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string suffix = "' assets/";
    // Strictly greater, so the relative path is not empty and the length computed for substr
    // cannot wrap below zero.
    ASSERT_GT(line.size(), prefix.size() + suffix.size()) << line;
    std::string relative = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    // A quote within a path is written as '\'' for the shell. The search resumes behind the
    // restored quote, so that quote is not taken for the start of another sequence.
    for (std::size_t q = relative.find("'\\''"); q != std::string::npos; q = relative.find("'\\''", q + 1)) {
      relative.replace(q, 4, "'");
    }
    ASSERT_EQ(shader_include_resolve(relative).value_or(""), relative) << line;
  }
  // Without a minimum the loop above would pass on an empty list.
  EXPECT_GT(reads, 100);
  int outside_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "outside")) {
    (void)entry;
    ++outside_files;
  }
  // The one file is the secret written at the start; a dump landing in this folder would make it
  // two.
  EXPECT_EQ(outside_files, 1);
}

}  // namespace

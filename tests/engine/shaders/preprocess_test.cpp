/*
 * Pins down what the shader preprocessor produces: the expanded text with its marker comments and
 * "#line" directives, the lists of includes and notes, and the wording of errors. The tests write
 * small shader trees into the fixture's asset folder, run the preprocessor on a text, a file or a
 * group of stages, and compare the results with literal expectations. A table covers the
 * directives one by one; the tests after it cover line numbering, size and depth limits, path
 * resolution, the shared byte total, the spelling of names, logging and dumps. Trees must be
 * written before the call that reads them, since includes are looked up on disk.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/shaders/preprocess.h"
#include "support/shader_test_env.h"

namespace {

// The text an include leaves in the output.
std::string included(const std::string& name, const std::string& body, int next_line, const std::string& base) {
  return "// -- Include file " + name + " follows:\n#line 1 \"" + name + "\"\n" + body + "// -- Include file " + name +
         " done\n#line " + std::to_string(next_line) + " \"" + base + "\"\n";
}

// Same shape for a slot's value, whose lines count from 1 under a name made of base and slot, such
// as shaders/m.glsl<INLINE_BLOCK>. When the slot's text includes a file, this combined name is the
// base to pass for that include.
std::string inlined(const std::string& name, const std::string& body, int next_line, const std::string& base) {
  return "// -- Inline define _" + name + "_ follows\n#line 1 \"" + base + "<" + name + ">\"\n" + body +
         "// -- Inline file _" + name + "_ done\n#line " + std::to_string(next_line) + " \"" + base + "\"\n";
}

// One row of the table: a tree, a call and its expected results. Rows are filled by position, so a
// new field has to be added to each of them.
struct PreprocessCase {
  const char* label;
  std::map<std::string, std::string> files;  // under the asset folder
  // Need not exist on disk, as the text is passed in directly. Quoted includes are looked up in
  // its folder, or from the asset folder when it is a label such as [text:gen].
  std::string base_path;
  std::string text;
  DefineMap defines;
  bool success;
  std::string expected_text;  // checked when success
  // Resolved paths from the asset folder, in the order they are listed: a nested file comes before
  // the one that includes it, and a file inserted twice is listed twice. Like the notes, compared
  // only when success is set.
  std::vector<std::string> expected_includes;
  std::vector<std::string> expected_notes;
  std::vector<std::string> expected_errors;  // exact texts when !success
};

// The expected texts follow a few rules. A directive that inserts nothing leaves an empty line, so
// later lines keep their numbers. A note has its first two characters replaced: "#note x" becomes
// "//ote x" and adds " x" to the notes. A source without a final line end gains one. A failed row
// gives its errors in full, with the line counted in the file or slot that holds the directive.
std::vector<PreprocessCase> cases() {
  const std::string m = "shaders/m.glsl";
  // One folder deeper than m, so that a lookup beside the includer and one from the asset folder
  // or from "shaders/" give different paths.
  const std::string post = "shaders/post/main.glsl";
  return {
      {"plain lines without a final line end", {}, m, "a\nb", {}, true, "a\nb\n", {}, {}, {}},
      {"carriage return and line feed", {}, m, "a\r\n\r\nb\r\n", {}, true, "a\n\nb\n", {}, {}, {}},
      {"standard directives pass through",
       {},
       m,
       "#version 450\n#define X 1\n#ifdef X\n#endif\n",
       {},
       true,
       "#version 450\n#define X 1\n#ifdef X\n#endif\n",
       {},
       {},
       {}},
      {"quoted include reads inside the includer's folder",
       {{"shaders/post/common.glsl", "c1\nc2"}},
       post,
       "x\n#include \"common.glsl\"\ny\n",
       {},
       true,
       "x\n" + included("common.glsl", "c1\nc2\n", 3, post) + "y\n",
       {"shaders/post/common.glsl"},
       {},
       {}},
      {"angle include reads from the asset folder whatever the includer's folder",
       {{"shaders/materials/commons.glsl", "m\n"}},
       post,
       "#include <shaders/materials/commons.glsl>\nafter\n",
       {},
       true,
       included("shaders/materials/commons.glsl", "m\n", 2, post) + "after\n",
       {"shaders/materials/commons.glsl"},
       {},
       {}},
      {"an include is inserted once; the skipped line keeps its place",
       {{"shaders/a.glsl", "A\n"}},
       m,
       "#include \"a.glsl\"\n#include \"a.glsl\"\nz\n#include <shaders/a.glsl>\nw\n",
       {},
       true,
       included("a.glsl", "A\n", 2, m) + "\nz\n\nw\n",
       {"shaders/a.glsl"},
       {},
       {}},
      {"include_multiple inserts and lists the file each time",
       {{"shaders/a.glsl", "A\n"}},
       m,
       "#include_multiple \"a.glsl\"\n#include_multiple \"a.glsl\"\n",
       {},
       true,
       included("a.glsl", "A\n", 2, m) + included("a.glsl", "A\n", 3, m),
       {"shaders/a.glsl", "shaders/a.glsl"},
       {},
       {}},
      {"nested includes: nested files listed first, each file keeps its own numbering",
       {{"shaders/lib/outer.glsl", "o1\n#include \"inner.glsl\"\no3\n"}, {"shaders/lib/inner.glsl", "i1\n"}},
       m,
       "top\n#include \"lib/outer.glsl\"\nend\n",
       {},
       true,
       "top\n" +
           included("lib/outer.glsl", "o1\n" + included("inner.glsl", "i1\n", 3, "shaders/lib/outer.glsl") + "o3\n", 3,
                    m) +
           "end\n",
       {"shaders/lib/inner.glsl", "shaders/lib/outer.glsl"},
       {},
       {}},
      {"inline slot present: its value is inserted and expanded",
       {{"shaders/a.glsl", "A\n"}},
       m,
       "x\n#inline <INLINE_BLOCK>\ny\n",
       {{"INLINE_BLOCK", "v1\n#note from slot\n#include \"a.glsl\""}},
       true,
       "x\n" + inlined("INLINE_BLOCK", "v1\n//ote from slot\n" + included("a.glsl", "A\n", 4, m + "<INLINE_BLOCK>"), 3, m) + "y\n",
       {"shaders/a.glsl"},
       {" from slot"},
       {}},
      {"inline slot absent or malformed yields an empty line and no error",
       {},
       m,
       "#inline <INLINE_MISSING>\n#inline INLINE_X\n#inline >INLINE_X<\nz\n",
       {{"INLINE_X", "never"}},
       true,
       "\n\n\nz\n",
       {},
       {},
       {}},
      {"notes: exactly #note adds nothing, a longer line adds its tail",
       {},
       m,
       "#note\n#note x\n#notebook keeps\n",
       {},
       true,
       "//ote\n//ote x\n//otebook keeps\n",
       {},
       {" x", "book keeps"},
       {}},
      {"blanks before and after the \"#\" of an include, as GLSL allows",
       {{"shaders/materials/commons.glsl", "m\n"}, {"shaders/a.glsl", "A\n"}},
       m,
       "  #include <shaders/materials/commons.glsl>\n\t#include_multiple \"a.glsl\"\n # \tinclude_multiple \"a.glsl\"\n"
       "\t\t#include \"a.glsl\"\nz\n",
       {},
       true,
       included("shaders/materials/commons.glsl", "m\n", 2, m) + included("a.glsl", "A\n", 3, m) +
           included("a.glsl", "A\n", 4, m) + "\nz\n",
       {"shaders/materials/commons.glsl", "shaders/a.glsl", "shaders/a.glsl"},
       {},
       {}},
      {"blanks before a note or an inline slot; other indented directives pass through",
       {},
       m,
       " \t#note indented\n  #inline <INLINE_B>\n  # define X 1\n\t#\n",
       {{"INLINE_B", "b\n"}},
       true,
       " \t//ote indented\n" + inlined("INLINE_B", "b\n", 3, m) + "  # define X 1\n\t#\n",
       {},
       {" indented"},
       {}},
      {"generated text names files from the asset folder",
       {{"shaders/lib/x.glsl", "X\n"}},
       "[text:gen]",
       "#include \"shaders/lib/x.glsl\"\n",
       {},
       true,
       included("shaders/lib/x.glsl", "X\n", 2, "[text:gen]"),
       {"shaders/lib/x.glsl"},
       {},
       {}},
      {"missing include",
       {},
       post,
       "#include \"nope.glsl\"\n",
       {},
       false,
       "",
       {},
       {},
       {"    Failed to load include file <nope.glsl> Base file:<shaders/post/main.glsl> Local base file:<shaders/post>"}},
      {"include line without a name",
       {},
       m,
       "ok\n#include\n",
       {},
       false,
       "",
       {},
       {},
       {"Failed to parse #include line <#include>\n"}},
      {"include with one quote only", {}, m, "#include \"a.glsl\n", {}, false, "", {}, {},
       {"Failed to parse #include line <#include \"a.glsl>\n"}},
      {"quoted include leaving the shader folder",
       {{"secret.glsl", "SECRET\n"}},
       post,
       "a\n#include \"../../secret.glsl\"\n",
       {},
       false,
       "",
       {},
       {},
       {"    Refused include file <../../secret.glsl>: it is not a file inside the \"shaders/\" folder. Base "
        "file:<shaders/post/main.glsl> Line:2"}},
      {"angle include of an absolute path",
       {},
       m,
       "#include </etc/passwd>\n",
       {},
       false,
       "",
       {},
       {},
       {"    Refused include file </etc/passwd>: it is not a file inside the \"shaders/\" folder. Base "
        "file:<shaders/m.glsl> Line:1"}},
      {"angle include of an asset outside the shader folder",
       {{"projects/p/graph.json", "{}"}},
       m,
       "\n\n#include <projects/p/graph.json>\n",
       {},
       false,
       "",
       {},
       {},
       {"    Refused include file <projects/p/graph.json>: it is not a file inside the \"shaders/\" folder. Base "
        "file:<shaders/m.glsl> Line:3"}},
      {"include cycle through another file",
       {{"shaders/a.glsl", "#include \"b.glsl\"\n"}, {"shaders/b.glsl", "b\n#include \"a.glsl\"\n"}},
       m,
       "#include \"a.glsl\"\n",
       {},
       false,
       "",
       {},
       {},
       {"    Include cycle: <a.glsl> is already being included. Base file:<shaders/b.glsl> Line:2"}},
      {"a file including itself every time",
       {{"shaders/self.glsl", "#include_multiple \"self.glsl\"\n"}},
       "shaders/self.glsl",
       "#include_multiple \"self.glsl\"\n",
       {},
       false,
       "",
       {},
       {},
       {"    Include cycle: <self.glsl> is already being included. Base file:<shaders/self.glsl> Line:1"}},
      {"inline slot inserting itself",
       {},
       m,
       "#inline <INLINE_A>\n",
       {{"INLINE_A", "#inline <INLINE_A>"}},
       false,
       "",
       {},
       {},
       // The slot's own text and line.
       {"    Inline cycle: <INLINE_A> is already being inserted. Base file:<shaders/m.glsl<INLINE_A>> Line:1"}},
  };
}

class PreprocessTableTest : public ShaderTest {};

TEST_F(PreprocessTableTest, ExpandsDirectivesAsSpecified) {
  for (const PreprocessCase& c : cases()) {
    SCOPED_TRACE(c.label);
    // Clears the previous row's tree; a leftover file could otherwise satisfy an include that this
    // row expects to be missing.
    std::filesystem::remove_all(asset(""));
    write_assets(c.files);
    // New for each row, so the lists compared below hold entries of this run alone.
    std::vector<std::string> includes;
    std::vector<std::string> notes;
    PreprocessResult result = shaderPreprocessInclude(c.text, c.base_path, c.defines, includes, notes);
    // Fatal, because the branch below depends on the outcome; the first error is printed to show
    // why a row failed unexpectedly.
    ASSERT_EQ(result.success, c.success) << (result.errors.empty() ? "" : result.errors.front());
    if (c.success) {
      EXPECT_EQ(result.text, c.expected_text);
      EXPECT_TRUE(result.errors.empty());
      EXPECT_EQ(includes, c.expected_includes);
      EXPECT_EQ(notes, c.expected_notes);
    } else {
      EXPECT_EQ(result.errors, c.expected_errors);
      // The word is the content of the secret.glsl that one row tries to reach with "../../", so a
      // refused file must not show up in partial output either.
      EXPECT_EQ(result.text.find("SECRET"), std::string::npos);
    }
  }
}

// Expands a text with nested, repeated and absent insertions, then walks the output the way a GLSL
// compiler counts lines and records under which file and number each source line would be
// reported.
TEST_F(PreprocessTableTest, LineNumbersFollowTheSourceThroughMarkers) {
  // Each output line that came from a source line must be announced at that
  // line's number: simulate "#line" handling and compare.
  write_assets({{"shaders/lib/a.glsl", "a1\na2\n#include \"b.glsl\"\na4\n"}, {"shaders/lib/b.glsl", "b1\n"}});
  std::string source =
      "L1\n#include \"lib/a.glsl\"\nL3\n#inline <INLINE_NONE>\nL5\n#include \"lib/a.glsl\"\nL7\n"
      "#inline <INLINE_BLOCK>\nL9\n";
  std::vector<std::string> includes, notes;
  // A user's text inserted into the shader: its lines are its own, from 1.
  const DefineMap defines{{"INLINE_BLOCK", "i1\ni2\n#include \"lib/b.glsl\"\ni4\n"}};
  PreprocessResult result = shaderPreprocessInclude(source, "shaders/m.glsl", defines, includes, notes);
  ASSERT_TRUE(result.success);
  int line = 1;
  std::string file = "shaders/m.glsl";
  std::map<std::string, std::string> seen;  // content -> "file:line"
  std::size_t pos = 0;
  while (pos < result.text.size()) {
    // The walk relies on the output ending with a line feed, which the preprocessor adds when the
    // source has none.
    std::size_t end = result.text.find('\n', pos);
    std::string text = result.text.substr(pos, end - pos);
    pos = end + 1;
    if (text.rfind("#line ", 0) == 0) {
      std::size_t quote = text.find('"');
      line = std::stoi(text.substr(6, quote - 7));
      // Leaves out both quotes: with 12 characters and the quote at 9, 12 - 9 - 2 = 1 character
      // remains, the f.
      file = text.substr(quote + 1, text.size() - quote - 2);
      // The directive gives the number of the line after it, so it must not be counted itself.
      continue;
    }
    // Markers and empty lines are not recorded but still advance the count below, as they do in a
    // compiler.
    if (!text.empty() && text.rfind("//", 0) != 0) {
      seen[text] = file + ":" + std::to_string(line);
    }
    ++line;
  }
  EXPECT_EQ(seen["L1"], "shaders/m.glsl:1");
  EXPECT_EQ(seen["L3"], "shaders/m.glsl:3");
  EXPECT_EQ(seen["L5"], "shaders/m.glsl:5");
  EXPECT_EQ(seen["L7"], "shaders/m.glsl:7");
  // On entry a file carries the name spelled in the directive; after a nested include it is
  // resumed under its resolved path. That is why a2 and a4, from the same file, are reported under
  // different names.
  EXPECT_EQ(seen["a2"], "lib/a.glsl:2");
  EXPECT_EQ(seen["a4"], "shaders/lib/a.glsl:4");
  EXPECT_EQ(seen["b1"], "b.glsl:1");
  EXPECT_EQ(seen["i1"], "shaders/m.glsl<INLINE_BLOCK>:1");
  EXPECT_EQ(seen["i2"], "shaders/m.glsl<INLINE_BLOCK>:2");
  EXPECT_EQ(seen["i4"], "shaders/m.glsl<INLINE_BLOCK>:4") << "an include inside the inserted text";
  EXPECT_EQ(seen["L9"], "shaders/m.glsl:9");
}

TEST_F(PreprocessTableTest, OverlongLineFailsWithoutTouchingMore) {
  std::string source = "ok\n" + std::string(kShaderMaxLineLength, 'a') + "\n" +
                       std::string(kShaderMaxLineLength + 1, 'b') + "\n";
  std::vector<std::string> includes, notes;
  PreprocessResult result = shaderPreprocessInclude(source, "shaders/m.glsl", {}, includes, notes);
  EXPECT_FALSE(result.success);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_NE(result.errors[0].find("Line:3"), std::string::npos) << result.errors[0];
  // The log shows the start of the offending line; the b's tell it from the accepted line of a's.
  EXPECT_NE(log_text().find("Line too long!:8192 <bbbb"), std::string::npos);
}

// Checks the two limits that end expansions which no cycle check can catch, since no file here
// includes itself, directly or through others.
TEST_F(PreprocessTableTest, RunawayExpansionsStopWithAnError) {
  // Ten levels each inserting the next one eight times: 8^10 copies.
  for (int level = 0; level < 10; ++level) {
    std::string text;
    for (int k = 0; k < 8; ++k) {
      // Has to be include_multiple: a plain include would insert each file once and the text would
      // stay small.
      text += "#include_multiple \"l" + std::to_string(level + 1) + ".glsl\"\n";
    }
    write_asset("shaders/l" + std::to_string(level) + ".glsl", text);
  }
  // 8^10 is 1,073,741,824 copies of 201 bytes, about 216 billion bytes, so the run can only finish
  // if the size is checked while the text grows.
  write_asset("shaders/l10.glsl", std::string(200, 'x') + "\n");
  std::vector<std::string> includes, notes;
  PreprocessResult wide = shaderPreprocessInclude("#include \"l0.glsl\"\n", "shaders/m.glsl", {}, includes, notes);
  EXPECT_FALSE(wide.success);
  ASSERT_FALSE(wide.errors.empty());
  EXPECT_NE(wide.errors.front().find("Preprocessed text grows beyond"), std::string::npos) << wide.errors.front();

  // A chain of distinct files deeper than the nesting limit.
  for (int level = 0; level < kShaderMaxIncludeDepth + 5; ++level) {
    write_asset("shaders/d" + std::to_string(level) + ".glsl",
                "#include \"d" + std::to_string(level + 1) + ".glsl\"\n");
  }
  // The last file includes nothing and ends the chain. At a limit of 64 the files are d0 to d69,
  // which makes 70 nested levels.
  write_asset("shaders/d" + std::to_string(kShaderMaxIncludeDepth + 5) + ".glsl", "end\n");
  includes.clear();
  PreprocessResult deep = shaderPreprocessInclude("#include \"d0.glsl\"\n", "shaders/m.glsl", {}, includes, notes);
  EXPECT_FALSE(deep.success);
  ASSERT_FALSE(deep.errors.empty());
  EXPECT_NE(deep.errors.front().find("nest deeper than 64 levels"), std::string::npos) << deep.errors.front();

  // Within the limit the chain expands.
  includes.clear();
  PreprocessResult fine = shaderPreprocessInclude("#include \"d20.glsl\"\n", "shaders/m.glsl", {}, includes, notes);
  EXPECT_TRUE(fine.success);
  // From d20 to the last file: with a limit of 64 that is 64 + 5 - 20 + 1 = 50 files, each listed
  // once. The list was cleared before the call so that entries of earlier runs cannot count.
  EXPECT_EQ(includes.size(), static_cast<std::size_t>(kShaderMaxIncludeDepth + 5 - 20 + 1));
}

TEST_F(PreprocessTableTest, IncludeResolutionStaysInsideTheShaderFolder) {
  // outside.glsl really exists in the asset folder, so its refusal is due to where it lies and not
  // to a failed lookup.
  write_assets({{"shaders/a/b.glsl", "x"}, {"outside.glsl", "x"}});
  // Resolution works on the path and does not ask for the file: a missing file inside the folder
  // still resolves. Dots and doubled slashes are removed before the folder is checked, so
  // "shaders/../shaders/a/b.glsl" is accepted, while a path that climbs out of the asset folder is
  // refused even if it comes back to the same file.
  struct Case {
    const char* path;
    const char* resolved;  // "" when refused
  } table[] = {
      {"shaders/a/b.glsl", "shaders/a/b.glsl"},
      {"shaders/./a//b.glsl", "shaders/a/b.glsl"},
      {"shaders/a/../a/b.glsl", "shaders/a/b.glsl"},
      {"shaders/missing.glsl", "shaders/missing.glsl"},
      {"shaders/../outside.glsl", ""},
      {"shaders/../shaders/a/b.glsl", "shaders/a/b.glsl"},
      {"../assets/shaders/a/b.glsl", ""},
      {"/shaders/a/b.glsl", ""},
      {"shaders", ""},
      {"shaders/", ""},
      {"shaders\\a\\b.glsl", ""},
      {"C:/shaders/a/b.glsl", ""},
      {"", ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.path);
    auto resolved = shader_include_resolve(c.path);
    EXPECT_EQ(resolved.value_or(""), c.resolved);
  }
  // A link inside the tree that leads out of it is refused too.
  std::error_code ec;
  std::filesystem::create_symlink(asset("outside.glsl"), asset("shaders/link.glsl"), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_FALSE(shader_include_resolve("shaders/link.glsl"));
  // A link whose target stays inside the shader folder is accepted, and the result keeps the
  // link's name instead of the target's.
  std::filesystem::create_directory_symlink(asset("shaders/a"), asset("shaders/alias"), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(shader_include_resolve("shaders/alias/b.glsl").value_or(""), "shaders/alias/b.glsl");
}

// Stages preprocessed together, as the start check of an asset folder does: a
// file two stages include is read once within the total (each expansion still
// counts), a total passed stops at the stage that passes it, and a file that
// cannot be loaded is named with the file whose line names it.
TEST_F(PreprocessTableTest, StagesCheckedTogetherShareOneBoundedReading) {
  std::string shared;
  for (int i = 0; i < 100; ++i) shared += std::string(99, 'c') + "\n";  // 10,000 bytes
  // Two stages share c.glsl, d.comp fails one level down in lib/e.glsl, and f.comp includes
  // itself.
  write_assets({{"shaders/a.comp", "#include \"c.glsl\"\n"},
                {"shaders/b.comp", "#include \"c.glsl\"\n"},
                {"shaders/c.glsl", shared},
                {"shaders/d.comp", "x\n#include \"lib/e.glsl\"\n"},
                {"shaders/lib/e.glsl", "#include \"gone.glsl\"\n"},
                {"shaders/f.comp", "#include \"f.comp\"\n"}});
  struct Case {
    const char* label;
    std::vector<std::string> stages;
    // Covers source files read and expansions made, summed over the stages in order.
    std::size_t max_bytes;
    std::string stage;   // the stage that fails; "" when none does
    std::string error;   // the start of the first error
    std::string failed;  // the file that could not be loaded, and its includer
    std::string included_by;
  };
  // In the second row the first stage takes 18 + 10,000 + 19 + 10,000 = 20,037 bytes, below
  // 25,000. The second adds 18 + 19 + 10,000 for its own text and expansion and reaches 30,074, so
  // it is the stage reported. The rows with 1 << 20 leave ample room, so that their failure comes
  // from the include and not from the total.
  const std::vector<Case> cases = {
      // Read once: 2 x 18 + 2 x 19 + 10,000 + 2 x 10,000 bytes; read twice it would pass.
      {"a shared include read once", {"shaders/a.comp", "shaders/b.comp"}, 35000, "", "", "", ""},
      {"a total passed by the second stage's expansion",
       {"shaders/a.comp", "shaders/b.comp"},
       25000,
       "shaders/b.comp",
       "    The files preprocessed together read more than 25000 bytes of source in all",
       "",
       ""},
      {"a file whose bytes would pass the total is not read",
       {"shaders/a.comp"},
       5000,
       "shaders/a.comp",
       "    The files preprocessed together read more than 5000 bytes of source in all",
       "",
       ""},
      {"an include not there, named with its includer",
       {"shaders/a.comp", "shaders/d.comp"},
       1 << 20,
       "shaders/d.comp",
       "    Failed to load include file <gone.glsl> Base file:<shaders/lib/e.glsl>",
       "shaders/lib/gone.glsl",
       "shaders/lib/e.glsl"},
      {"a stage including itself",
       {"shaders/f.comp"},
       1 << 20,
       "shaders/f.comp",
       "    Include cycle: <f.comp>",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<ShaderStagesProblem> problem = shaderPreprocessStages(c.stages, c.max_bytes);
    // No value means that all stages passed. The message reads problem only when the expectation
    // fails, which is when there is a value.
    if (c.stage.empty()) {
      EXPECT_FALSE(problem.has_value()) << problem->stage << ": " << problem->errors.front();
      continue;
    }
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->stage, c.stage);
    ASSERT_FALSE(problem->errors.empty());
    // rfind at position 0 is a prefix test; the message may go on after the part given in the
    // table.
    EXPECT_EQ(problem->errors.front().rfind(c.error, 0), 0u) << problem->errors.front();
    // Empty unless a file could not be loaded. It is the resolved path, shaders/lib/gone.glsl,
    // where the message has the spelling <gone.glsl>.
    EXPECT_EQ(problem->failed_include, c.failed);
    EXPECT_EQ(problem->included_by, c.included_by);
  }
}

// The spelling of a path in a "#line" directive: as it is when the compiler
// takes it so, otherwise each byte the compiler would misread replaced (the
// string's end, an escape, a line break, a byte past ASCII, whose debug string
// it writes with a wrong length), and a long path cut in the middle.
TEST(ShaderLineName, KeepsPlainPathsAndSpellsOthersSafely) {
  struct Case {
    const char* label;
    std::string path;
    std::string spelled;
  };
  // Replacement works byte by byte and keeps the length: the two bytes of one UTF-8 letter become
  // two question marks. A name that is too long keeps 254 bytes at each end around three dots, 511
  // in all, and the kept ends are spelled by the same rule.
  const Case cases[] = {
      {"a plain path", "shaders/lib/x.glsl", "shaders/lib/x.glsl"},
      {"brackets, blanks and a comment's end", "[text]<INLINE_X> */", "[text]<INLINE_X> */"},
      {"a quote", "a\"b", "a?b"},
      {"a backslash at the end", "a\\", "a?"},
      {"a line break, a tab, a return", "a\nb\tc\r", "a?b?c?"},
      {"non-ASCII", "gl\xC3\xBChen", "gl??hen"},
      {"at the longest kept", std::string(kShaderLineNameMax, 'x'), std::string(kShaderLineNameMax, 'x')},
      {"long", std::string(300, 'a') + std::string(300, 'z'), std::string(254, 'a') + "..." + std::string(254, 'z')},
      {"long with a quote at each end", "\"" + std::string(600, 'm') + "\"",
       "?" + std::string(253, 'm') + "..." + std::string(253, 'm') + "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shader_line_name(c.path), c.spelled);
    EXPECT_LE(shader_line_name(c.path).size(), kShaderLineNameMax);
  }
}

class PreprocessFileTest : public ShaderTest {};

TEST_F(PreprocessFileTest, LoadsFilesAndReportsFailuresToLogAndEventLog) {
  write_assets({{"shaders/post/main.glsl", "a\n#include \"missing.glsl\"\n"}, {"shaders/ok.glsl", "ok"}});
  std::vector<std::string> includes, notes;
  // The fallback "-" tells a failed load from an empty text. The file has no final line end, but
  // the result does.
  EXPECT_EQ(shaderLoadPreprocessInclude("shaders/ok.glsl", {}, includes, notes).value_or("-"), "ok\n");

  EXPECT_FALSE(shaderLoadPreprocessInclude("shaders/post/main.glsl", {}, includes, notes));
  // Compared in full, so the successful load before it must have left nothing in the event log.
  EXPECT_EQ(event_log_text(),
            "Failed to preprocess: <shaders/post/main.glsl> base path:<shaders/post>\n"
            "    Failed to load include file <missing.glsl> Base file:<shaders/post/main.glsl> Local base "
            "file:<shaders/post>\n");
  std::string log = log_text();
  EXPECT_NE(log.find("Failed to preprocess: <shaders/post/main.glsl> base path:<shaders/post>"), std::string::npos);
  // The log quotes the error and indents it by six blanks, against four in the event log.
  EXPECT_NE(log.find("\"      Failed to load include file <missing.glsl>"), std::string::npos) << log;

  // Here the shader file itself is missing, which has its own message, separate from that of a
  // missing include.
  EXPECT_FALSE(shaderLoadPreprocessInclude("shaders/none.glsl", {}, includes, notes));
  EXPECT_NE(log_text().find("Failed to load shader file <shaders/none.glsl>"), std::string::npos);
}

TEST_F(PreprocessFileTest, DumpGoesBesideTheShaderInsideTheAssetFolderOnly) {
  // The define stands only in the included file, so the dump has to be decided by the expanded
  // text and not by the shader's own source.
  write_assets({{"shaders/fx/d.glsl", "#include \"dump.glsl\"\nbody\n"}, {"shaders/fx/dump.glsl", "#define DUMP_PREPROCESSED 1\n"}});
  std::vector<std::string> includes, notes;
  auto text = shaderLoadPreprocessInclude("shaders/fx/d.glsl", {}, includes, notes);
  ASSERT_TRUE(text);
  // The dump is named after the whole file name plus ".pp" and holds exactly the text that is
  // returned.
  EXPECT_EQ(testenv::read_text_file(asset("shaders/fx/d.glsl.pp")), *text);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "d.glsl.pp"));
  EXPECT_NE(log_text().find("Writing preprocessed shader source to <" + asset("shaders/fx/d.glsl.pp").string()),
            std::string::npos);

  // A shader path from project data that leaves the asset folder is not read.
  testenv::write_text_file(dir_.path() / "outside/e.glsl", "#define DUMP_PREPROCESSED 1\n");
  // The file exists and asks for a dump, so the absence of both a result and a .pp file shows that
  // the path was refused before any use of its content.
  EXPECT_FALSE(shaderLoadPreprocessInclude("../outside/e.glsl", {}, includes, notes));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "outside/e.glsl.pp"));
  EXPECT_NE(log_text().find("LoadFile: Refused <../outside/e.glsl>"), std::string::npos) << log_text();

  // A shader inside whose dump place is a link leading out: the dump is refused.
  write_asset("shaders/fx/f.glsl", "#define DUMP_PREPROCESSED 1\n");
  // Known content behind the link, so that a write following it would be noticed below.
  testenv::write_text_file(dir_.path() / "outside/f.pp", "old");
  std::filesystem::create_symlink(dir_.path() / "outside/f.pp", asset("shaders/fx/f.glsl.pp"));
  // A refused dump does not fail the load; the caller still gets its text, and the refusal appears
  // only in the log.
  ASSERT_TRUE(shaderLoadPreprocessInclude("shaders/fx/f.glsl", {}, includes, notes));
  EXPECT_EQ(testenv::read_text_file(dir_.path() / "outside/f.pp"), "old");
  EXPECT_NE(log_text().find("Refusing to write preprocessed shader source to <"), std::string::npos);

  // Without the define nothing is written.
  write_asset("shaders/plain.glsl", "x\n");
  ASSERT_TRUE(shaderLoadPreprocessInclude("shaders/plain.glsl", {}, includes, notes));
  EXPECT_FALSE(std::filesystem::exists(asset("shaders/plain.glsl.pp")));
}

}  // namespace

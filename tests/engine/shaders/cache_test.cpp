/*
 * Compiles small shaders, then uses the compiler and disk-hit counters to tell whether a later
 * load came from the disk cache or from a new compile. An entry is a pair of files, SPIR-V and
 * JSON metadata, found by a key made of the shader text's hash and a stage tag. Tests that look
 * for cache hits call restart() between builds: it begins a new run with zeroed counters while the
 * files on disk remain. Counters of the earlier run therefore have to be read before that call. A
 * stage that compiles well costs two compiler calls, a failing one stops after the first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "engine/shaders/shader_cache.h"
#include "engine/shaders/shader_compile.h"
#include "support/shader_test_env.h"
#include "system/cmdline.h"
#include "system/hash.h"

namespace {

namespace fs = std::filesystem;

// Declares one storage buffer, one image and one sampler so that each of those tables in the
// metadata gets an entry. No bindings are written; the metadata test expects them to be numbered
// from 1 in the order of declaration. The z group size is left out and must come back as 1.
const char* kCompute = R"(layout(local_size_x = 16, local_size_y = 4) in;
layout(std430) buffer Values { float v[]; } values;
layout(rgba8) uniform writeonly image2D result;
uniform sampler2D source;
void main() {
  uint i = gl_GlobalInvocationID.x;
  values.v[i] = textureLod(source, vec2(0.5), 0.0).x;
  imageStore(result, ivec2(i, 0), vec4(values.v[i]));
}
)";

// Contains nothing that ties it to the fragment stage by name, so the tests can load the same text
// as a vertex shader too and get two entries from one hash.
const char* kFragment = R"(layout(location = 0) out vec4 color;
uniform Params { vec4 c; } params;
void main() { color = params.c; }
)";

// Gives each test the two shaders on disk, along with helpers that find and read the cache entry
// belonging to one of them.
class ShaderCacheTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    write_assets({{"shaders/c.comp", kCompute}, {"shaders/f.frag", kFragment}});
  }


  // Works out the key under which a build stores the shader, without compiling it. The path goes
  // into the compiled text as well, so it must be spelled as in the build call. This holds only
  // for files without directives that are built with no defines; otherwise the preprocessed text
  // would differ and the key would name no entry.
  std::string key_of(const std::string& path, int32_t stage) {
    std::string source = testenv::read_text_file(asset(path));
    // The preprocessed text of a directive-free file is its lines.
    if (!source.empty() && source.back() != '\n') {
      // The hash covers the final newline too, so leaving it out would give another key.
      source += '\n';
    }
    return shader_cache_key(shader_compile_text(source, path, empty_define_map), stage);
  }

  // The parser throws on text that is not JSON, so a broken entry fails the test at this point.
  nlohmann::json meta_of(const std::string& key) {
    return nlohmann::json::parse(testenv::read_text_file(shader_cache_meta_path(key)));
  }
};

TEST_F(ShaderCacheTest, KeyFormat) {
  uint64_t hash[2];
  const std::string text = "void main() {}\n";
  murmurhash3_x64_128(text.data(), static_cast<int32_t>(text.size()), hash);
  // Both 64-bit halves are printed without padding, so a half of 0x0a gives just "a" and the
  // length of the key varies.
  EXPECT_EQ(shader_cache_key(text, kShaderStageCompute), fmt::format("{:x}{:x}_COMP", hash[0], hash[1]));
  // Two halves of at most 16 digits each make 32 the upper bound.
  const std::regex shape("[0-9a-f]{1,32}_(FRAG|VERT|GEOM|TEVL|TCTL|COMP|UNKNOWN)");
  for (int32_t stage = 0; stage <= 6; ++stage) {
    std::string key = shader_cache_key(text, stage);
    EXPECT_TRUE(std::regex_match(key, shape)) << key;
    // The pattern accepts any tag for any stage, so the exact tag is compared separately.
    EXPECT_EQ(key.substr(key.find('_') + 1), shader_stage_tag(stage));
  }
  // Small halves are written without leading zeros.
  EXPECT_NE(shader_cache_key("", kShaderStageVertex), "");
  EXPECT_EQ(shader_cache_spirv_path("k"), dataGetPath("") + "/shaders_cache/INTERNAL_k.spv");
  EXPECT_EQ(shader_cache_meta_path("k"), dataGetPath("") + "/shaders_cache/INTERNAL_META_k.json");
}

TEST_F(ShaderCacheTest, SecondRunCompilesNothing) {
  Program* first = program_build_compute("shaders/c.comp", empty_define_map);
  ASSERT_EQ(first->invalid, 0);
  Program* graphics = program_build_vs_fs("shaders/f.frag", "shaders/f.frag", empty_define_map);
  (void)graphics;
  // Taken before restart(), which sets the counters back to zero.
  const uint64_t cold_calls = shader_compile_stats().compiler_calls;
  EXPECT_EQ(cold_calls, 6u);  // two compiles for each of three stages

  const std::string key = key_of("shaders/c.comp", kShaderStageCompute);
  EXPECT_TRUE(fs::exists(shader_cache_spirv_path(key)));
  EXPECT_TRUE(fs::exists(shader_cache_meta_path(key)));
  // One text, two stages: two entries that differ in the tag only.
  std::string frag_key = key_of("shaders/f.frag", kShaderStageFragment);
  std::string vert_key = key_of("shaders/f.frag", kShaderStageVertex);
  // Cutting the four letters of the tag leaves the hash and the underscore, which must be equal
  // because both stages share one text.
  EXPECT_EQ(frag_key.substr(0, frag_key.size() - 4), vert_key.substr(0, vert_key.size() - 4));
  EXPECT_TRUE(fs::exists(shader_cache_spirv_path(frag_key)));
  EXPECT_TRUE(fs::exists(shader_cache_spirv_path(vert_key)));

  // A full copy, so that the comparison after the restart does not depend on the first program.
  SpirvCompilationOutput cold = first->compute->output;
  restart();
  Program* second = program_build_compute("shaders/c.comp", empty_define_map);
  ASSERT_EQ(second->invalid, 0);
  // Both counters matter: no compiler call shows that nothing was built, and one hit shows that
  // the single compute stage was read from disk.
  EXPECT_EQ(shader_compile_stats().compiler_calls, 0u);
  EXPECT_EQ(shader_compile_stats().disk_cache_hits, 1u);
  const SpirvCompilationOutput& warm = second->compute->output;
  EXPECT_EQ(warm.spirv, cold.spirv);
  EXPECT_EQ(warm.buffer_resources, cold.buffer_resources);
  EXPECT_EQ(warm.image_resources, cold.image_resources);
  EXPECT_EQ(warm.sampled_resources, cold.sampled_resources);
  EXPECT_EQ(warm.uniform_buffer_resources, cold.uniform_buffer_resources);
  EXPECT_EQ(warm.messages, cold.messages);
  // With no compiler run in this session, the group size has to come out of the stored entry.
  EXPECT_EQ(second->compute->local_size_x, 16u);
  EXPECT_EQ(second->compute->local_size_y, 4u);
  EXPECT_EQ(second->compute->local_size_z, 1u);
}

TEST_F(ShaderCacheTest, MetadataLayout) {
  program_build_compute("shaders/c.comp", empty_define_map);
  // Loads the fragment stage alone, which brings the test to two compiled stages and so to the two
  // GLSL dumps counted at the end.
  shader_load_stage("shaders/f.frag", kShaderStageFragment, empty_define_map);
  const std::string compute_key = key_of("shaders/c.comp", kShaderStageCompute);
  std::string text = testenv::read_text_file(shader_cache_meta_path(compute_key));
  nlohmann::json meta = nlohmann::json::parse(text);
  EXPECT_EQ(text, meta.dump(2));  // two-space indentation, members in key order
  EXPECT_EQ(meta["version"], 1);
  // The length is stored in 32-bit words, while the file size is in bytes.
  EXPECT_EQ(meta["spirv_length"].get<uint64_t>() * 4, fs::file_size(shader_cache_spirv_path(compute_key)));
  EXPECT_EQ(meta["compute"], (nlohmann::json{{"local_size_x", 16}, {"local_size_y", 4}, {"local_size_z", 1}}));
  EXPECT_EQ(meta["buffer_resources"],
            nlohmann::json::parse(
                R"([{"binding":1,"name":"Values","read_only":false,"referenced":true,"write_only":false}])"));
  EXPECT_EQ(meta["image_resources"], nlohmann::json::parse(R"([{"array_size":1,"binding":2,"image_type":"rgba8",
      "name":"result","read_only":false,"referenced":true,"write_only":true}])"));
  EXPECT_EQ(meta["sampled_resources"],
            nlohmann::json::parse(R"([{"array_size":1,"binding":3,"name":"source","referenced":true}])"));
  // A table without entries is left out of the file instead of being written as an empty array.
  EXPECT_FALSE(meta.contains("uniform_buffer_resources"));

  nlohmann::json fragment = meta_of(key_of("shaders/f.frag", kShaderStageFragment));
  EXPECT_FALSE(fragment.contains("compute"));
  EXPECT_EQ(fragment["uniform_buffer_resources"],
            nlohmann::json::parse(R"([{"binding":1,"name":"Params","referenced":true}])"));

  // The generated GLSL of the second compile is kept, followed by a zero byte.
  int dumps = 0;
  for (const auto& entry : fs::directory_iterator(asset("shaders_tmp_glsl"))) {
    std::string dump = testenv::read_text_file(entry.path());
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(dump.back(), '\0');
    // Neither source has a version line, so this one must have been added on the way to the second
    // compile.
    EXPECT_NE(dump.find("#version 460"), std::string::npos);
    ++dumps;
  }
  EXPECT_EQ(dumps, 2);
}

TEST_F(ShaderCacheTest, FailedCompileLeavesAnEntryThatIsNeverServed) {
  write_asset("shaders/bad.comp", "layout(local_size_x = 1) in;\nvoid main() { nope(); }\n");
  Shader* bad = shader_load_stage("shaders/bad.comp", kShaderStageCompute, empty_define_map);
  ASSERT_EQ(bad->error, 1);
  const std::string key = key_of("shaders/bad.comp", kShaderStageCompute);
  // The failure is recorded as an empty SPIR-V file beside metadata that carries the messages, and
  // the zero length is what sets it apart from a usable entry.
  EXPECT_EQ(fs::file_size(shader_cache_spirv_path(key)), 0u);
  nlohmann::json meta = meta_of(key);
  EXPECT_EQ(meta["spirv_length"], 0);
  // Stops here on another count, because the next lines read element 0.
  ASSERT_EQ(meta["messages"].size(), 1u);
  EXPECT_EQ(meta["messages"][0], bad->output.messages[0]);
  EXPECT_NE(bad->output.messages[0].find("'nope'"), std::string::npos);
  restart();
  shader_load_stage("shaders/bad.comp", kShaderStageCompute, empty_define_map);
  // The broken text is compiled again after the restart instead of being answered from its entry.
  // It takes one call, since the second compile is not reached.
  EXPECT_EQ(shader_compile_stats().compiler_calls, 1u);
  EXPECT_EQ(shader_compile_stats().disk_cache_hits, 0u);
}

// One way to spoil a valid entry, and what the log should say about it.
struct Corruption {
  const char* label;
  // Receives the paths of the two files, not their contents, and changes them in place.
  std::function<void(const std::string& spv, const std::string& meta)> damage;
  const char* logged;  // "" when the miss is silent
};

TEST_F(ShaderCacheTest, InvalidEntriesAreMissesThatRecompileAndRewrite) {
  // Writes the file back with the same two-space layout, so that only the edited member differs
  // from a valid entry.
  auto edit_meta = [](const std::string& meta, const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json j = nlohmann::json::parse(testenv::read_text_file(meta));
    change(j);
    testenv::write_text_file(meta, j.dump(2));
  };
  // Removes bytes from the end. Taking 4 leaves whole words but a length that disagrees with the
  // metadata; taking 3 leaves a size that is not a multiple of 4, which has its own message.
  auto truncate = [](const std::string& path, uintmax_t remove) {
    fs::resize_file(path, fs::file_size(path) - remove);
  };
  // The rows with an empty message are another version, an empty SPIR-V file and missing metadata:
  // they are ordinary misses and must stay quiet. The remaining rows are damaged content and must
  // be reported.
  const Corruption table[] = {
      {"version 2", [&](auto&, auto& meta) { edit_meta(meta, [](auto& j) { j["version"] = 2; }); }, ""},
      {"SPIR-V one word short", [&](auto& spv, auto&) { truncate(spv, 4); }, "SPIRV Blob length mismatch"},
      {"SPIR-V not whole words", [&](auto& spv, auto&) { truncate(spv, 3); }, "not made of whole SPIR-V words"},
      {"SPIR-V empty", [&](auto& spv, auto&) { testenv::write_text_file(spv, ""); }, ""},
      {"wrong magic number",
       [&](auto& spv, auto&) {
         std::string bytes = testenv::read_text_file(spv);
         // Flips bits in the first byte only. The size still matches the metadata, so the check of
         // the magic number has to catch it.
         bytes[0] ^= 0x55;
         testenv::write_text_file(spv, bytes);
       },
       "SPIR-V magic number"},
      {"metadata deleted", [&](auto&, auto& meta) { fs::remove(meta); }, ""},
      {"metadata not JSON", [&](auto&, auto& meta) { testenv::write_text_file(meta, "{\"version\": 1,"); },
       "is not a JSON object"},
      {"metadata not an object", [&](auto&, auto& meta) { testenv::write_text_file(meta, "[1]"); },
       "is not a JSON object"},
      {"binding of the wrong type",
       [&](auto&, auto& meta) { edit_meta(meta, [](auto& j) { j["buffer_resources"][0]["binding"] = "one"; }); },
       "malformed resource tables"},
      {"negative binding",
       [&](auto&, auto& meta) { edit_meta(meta, [](auto& j) { j["buffer_resources"][0]["binding"] = -1; }); },
       "malformed resource tables"},
      {"unknown image type name",
       [&](auto&, auto& meta) { edit_meta(meta, [](auto& j) { j["image_resources"][0]["image_type"] = "rgb9"; }); },
       "malformed resource tables"},
      {"resources not an array",
       [&](auto&, auto& meta) { edit_meta(meta, [](auto& j) { j["sampled_resources"] = 3; }); },
       "malformed resource tables"},
      {"messages not strings", [&](auto&, auto& meta) { edit_meta(meta, [](auto& j) { j["messages"] = {1}; }); },
       "malformed \"messages\""},
      {"local size missing",
       [&](auto&, auto& meta) { edit_meta(meta, [](auto& j) { j["compute"].erase("local_size_y"); }); },
       "malformed \"compute\""},
      {"length missing", [&](auto&, auto& meta) { edit_meta(meta, [](auto& j) { j.erase("spirv_length"); }); },
       "no valid \"spirv_length\""},
  };
  const std::string key = key_of("shaders/c.comp", kShaderStageCompute);
  const std::string spv = shader_cache_spirv_path(key);
  const std::string meta = shader_cache_meta_path(key);
  program_build_compute("shaders/c.comp", empty_define_map);
  // Kept both to restore the entry for each row and to compare with what the recompile writes.
  const std::string good_spv = testenv::read_text_file(spv);
  const std::string good_meta = testenv::read_text_file(meta);

  for (const Corruption& c : table) {
    SCOPED_TRACE(c.label);
    // Both files are restored first, so a row sees only its own damage even if the row before it
    // failed.
    testenv::write_text_file(spv, good_spv);
    testenv::write_text_file(meta, good_meta);
    c.damage(spv, meta);
    // Follows the damage, so that the build below has to go back to the files.
    restart();
    // The log is closed before it is deleted; otherwise later messages could go to the removed
    // file, or the removal could fail. The new log then holds this row's messages only.
    log_close_file();
    fs::remove(dir_.path() / "app_log.txt");
    Program* program = program_build_compute("shaders/c.comp", empty_define_map);
    EXPECT_EQ(program->invalid, 0);
    // Two calls and no hit mean one full compile of the stage, with nothing taken from the damaged
    // entry.
    EXPECT_EQ(shader_compile_stats().compiler_calls, 2u);
    EXPECT_EQ(shader_compile_stats().disk_cache_hits, 0u);
    EXPECT_EQ(program->compute->local_size_x, 16u);
    // Rewritten as a valid entry.
    EXPECT_EQ(testenv::read_text_file(spv), good_spv);
    // Equality byte for byte also requires that compiling the same text twice gives the same
    // files.
    EXPECT_EQ(testenv::read_text_file(meta), good_meta);
    std::string log = log_text();
    if (*c.logged) {
      std::size_t at = log.find(c.logged);
      EXPECT_NE(at, std::string::npos) << log;
      // Searches on from just behind the first match. If there was none, at + 1 wraps round to 0
      // and the search simply finds nothing again.
      EXPECT_EQ(log.find(c.logged, at + 1), std::string::npos) << "logged more than once: " << log;
    } else {
      // A silent miss may mention neither the cache folder nor a mismatch.
      EXPECT_EQ(log.find("shaders_cache"), std::string::npos) << log;
      EXPECT_EQ(log.find("mismatch"), std::string::npos) << log;
    }
    // And served on the next run.
    restart();
    program_build_compute("shaders/c.comp", empty_define_map);
    // Zero calls prove that the rewritten entry is accepted, so the damage costs one compile and
    // not one per run.
    EXPECT_EQ(shader_compile_stats().compiler_calls, 0u);
  }
}

TEST_F(ShaderCacheTest, ImageTypeNames) {
  struct Case {
    // Codes need not be contiguous: 2 is absent from this table and is checked below to have no
    // name, while -1 has the name "none".
    int32_t code;
    const char* name;
  } table[] = {{-1, "none"},   {1, "rgba8"},     {8, "rgba32f"}, {9, "rgba16f"}, {10, "r8"},    {11, "r16f"},
               {12, "r32f"},   {13, "rg8"},      {14, "rg32f"},  {15, "rg16f"},  {16, "rgba8ui"},
               {17, "rgba16ui"}, {18, "rg32ui"}, {19, "r32ui"},  {20, "r16ui"},  {21, "r8ui"},   {23, "rgba32ui"}};
  // Each pair is checked in both directions, because metadata stores the name and a load has to
  // turn it back into the same code.
  for (const Case& c : table) {
    EXPECT_EQ(shader_image_type_name(c.code), c.name);
    int32_t code = 0;
    ASSERT_TRUE(shader_image_type_from_name(c.name, &code));
    EXPECT_EQ(code, c.code);
  }
  int32_t code = 0;
  // An unlisted name is refused through the return value; this is what turns an unknown image type
  // in the metadata into a miss.
  EXPECT_FALSE(shader_image_type_from_name("rgb10a2", &code));
  EXPECT_EQ(shader_image_type_name(2), "");
}

TEST_F(ShaderCacheTest, CacheRootFromTheCommandLine) {
  const char* argv[] = {"kestrune", "-shader_tmp", "tmpcache"};
  cmdlineSet(3, argv);
  // Comes after the command line is set, so that the new run starts with the option in place.
  restart();  // a new start of the program with this command line
  EXPECT_EQ(shader_cache_entry_folder(), "tmpcache/TybKestruneShaderCache/shaders_cache");
  shader_load_stage("shaders/f.frag", kShaderStageFragment, empty_define_map);
  // Loading a single stage creates both folders under the chosen root, the one for cache entries
  // and the one for GLSL dumps.
  EXPECT_TRUE(fs::exists(dir_.path() / "tmpcache/TybKestruneShaderCache/shaders_cache"));
  EXPECT_TRUE(fs::exists(dir_.path() / "tmpcache/TybKestruneShaderCache/shaders_tmp_glsl"));
  const char* none[] = {"kestrune"};
  // The command line outlives this test, so the option is removed again to keep later tests on the
  // default folder.
  cmdlineSet(1, none);
}

}  // namespace

/*
 * Builds shader programs from files and from texts in the fixture's asset folder, changes their
 * sources, and checks what the reload does to them. Most tests follow one path: build a program,
 * edit an asset, poll the watch list until the change has settled, then compare stage pointers,
 * ids, SPIR-V, watch entries and log text with those from before. The later tests destroy, copy
 * and rebuild programs and compare the module's use counts with a walk over the live programs. The
 * watch list, the live program list, the stage count and the retire hook are shared by all
 * programs, so tests take a baseline count first or reset the hook when they end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/shaders/program.h"
#include "engine/shaders/res_watch.h"
#include "engine/shaders/shader_compile.h"
#include "engine/shaders/shader_isolation.h"
#include "support/project_text.h"
#include "support/shader_test_env.h"
#include "support/test_env.h"
#include "system/log.h"

namespace program_test {

namespace {

using testenv::count_of;

// The stored value comes only from common_value(), so editing the include alone changes the
// SPIR-V. The include is named relative to the folder of the including file: lib/common.glsl in
// shaders/r.comp is shaders/lib/common.glsl.
const char* kComputeMain = R"(layout(local_size_x = 4) in;
#include "lib/common.glsl"
layout(std430) buffer Out { float v[]; } result;
void main() { result.v[gl_GlobalInvocationID.x] = common_value(); }
)";

// Has no include, so an edit of any library file leaves this text as it was. The graphics reload
// test depends on that to see the vertex stage keep its id.
const char* kVertex = R"(layout(location = 0) in vec3 p;
void main() { gl_Position = vec4(p, 1.0); }
)";

// The colour comes from lib/color.glsl, so an edit of that file changes this stage and not the
// vertex stage it is paired with.
const char* kFragment = R"(layout(location = 0) out vec4 c;
#include "lib/color.glsl"
void main() { c = base_color(); }
)";

// Generated texts have no folder: they name includes from the asset folder.
const char* kGeneratedFragment = R"(layout(location = 0) out vec4 c;
#include <shaders/lib/color.glsl>
void main() { c = base_color(); }
)";

const char* kGeometry = R"(layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
void main() { for (int i = 0; i < 3; ++i) { gl_Position = gl_in[i].gl_Position; EmitVertex(); } EndPrimitive(); }
)";

// TESS_LEVEL is defined only in lib/tess.glsl, so this stage compiles only when its include is
// resolved, and that include must appear in the program's watch entries.
const char* kTessControl = R"(layout(vertices = 3) out;
#include "lib/tess.glsl"
void main() {
  gl_TessLevelOuter[0] = TESS_LEVEL; gl_TessLevelOuter[1] = TESS_LEVEL; gl_TessLevelOuter[2] = TESS_LEVEL;
  gl_TessLevelInner[0] = TESS_LEVEL;
  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
}
)";

const char* kTessEvaluation = R"(layout(triangles) in;
void main() { gl_Position = gl_in[0].gl_Position * gl_TessCoord.x; }
)";

// Keeps the order of the watch list, so callers can check the order of registration as well as the
// paths. The owner is only compared by address and never read, which lets a test pass the pointer
// of a program it has already destroyed.
std::vector<std::string> watched_paths(const Program* owner) {
  std::vector<std::string> paths;
  for (const auto& entry : res_watch_list()) {
    if (entry->owner == owner) {
      paths.push_back(entry->path);
    }
  }
  return paths;
}

class ProgramTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    // The expected watch lists below follow from this table: r.comp, f.frag and t.tesc each bring
    // in one include, while v.vert, g.geom and t.tese bring in none. Adding an include to one of
    // these texts changes those lists.
    write_assets({{"shaders/r.comp", kComputeMain},
                  {"shaders/lib/common.glsl", "float common_value() { return 1.0; }\n"},
                  {"shaders/v.vert", kVertex},
                  {"shaders/f.frag", kFragment},
                  {"shaders/lib/color.glsl", "vec4 base_color() { return vec4(1.0); }\n"},
                  {"shaders/g.geom", kGeometry},
                  {"shaders/t.tesc", kTessControl},
                  {"shaders/lib/tess.glsl", "#define TESS_LEVEL 2.0\n"},
                  {"shaders/t.tese", kTessEvaluation}});
  }
  // Enough polls for a change to be seen and to settle.
  void settle() {
    // Three is the smallest number that works: after an edit the first two polls leave the old
    // stage in place and the third one rebuilds, as the debounce test checks poll by poll.
    for (int i = 0; i < 3; ++i) {
      resUpdateAll();
    }
  }
};

TEST_F(ProgramTest, BuildersRegisterStagesThenIncludes) {
  // The builder takes the tessellation paths before the geometry path, but the watch entries below
  // list geometry before tessellation.
  Program* p = program_build("shaders/v.vert", "shaders/f.frag", "shaders/t.tesc", "shaders/t.tese", "shaders/g.geom",
                             {{"UNUSED", "1"}});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->invalid, 0) << event_log_text();
  ASSERT_TRUE(p->has_tessellation());
  EXPECT_EQ(p->tessellation.control->path, "shaders/t.tesc");
  EXPECT_EQ(p->tessellation.evaluation->path, "shaders/t.tese");
  EXPECT_EQ(p->geometry->path, "shaders/g.geom");
  EXPECT_EQ(p->defines, (DefineMap{{"UNUSED", "1"}}));
  // The stage files come first, then the includes in the order of the stages that name them:
  // color.glsl from the fragment stage, tess.glsl from the control stage.
  EXPECT_EQ(watched_paths(p), (std::vector<std::string>{"shaders/v.vert", "shaders/f.frag", "shaders/g.geom",
                                                        "shaders/t.tesc", "shaders/t.tese", "shaders/lib/color.glsl",
                                                        "shaders/lib/tess.glsl"}));

  Program* c = program_build_compute("shaders/r.comp", empty_define_map);
  EXPECT_EQ(c->invalid, 0);
  // Each program built takes the next id, so the second one is exactly one above the first.
  EXPECT_EQ(c->id, p->id + 1);
  EXPECT_EQ(watched_paths(c), (std::vector<std::string>{"shaders/r.comp", "shaders/lib/common.glsl"}));

  Program* s = program_build_from_strings("gen", kVertex, kGeneratedFragment, empty_define_map);
  EXPECT_EQ(s->invalid, 0);
  // A text has no file to name, so its label stands in the path. There is also no stage file to
  // watch, which leaves the include as the only entry.
  EXPECT_EQ(s->vertex->path, "[text:gen]");
  EXPECT_EQ(watched_paths(s), (std::vector<std::string>{"shaders/lib/color.glsl"}));

  // Tessellation needs both of its stages.
  Program* half = program_build("shaders/v.vert", "shaders/f.frag", "shaders/t.tesc", "", "", empty_define_map);
  // With the evaluation path empty the control stage is dropped too, although its file exists and
  // compiles, so no program carries half a tessellation pair.
  EXPECT_FALSE(half->has_tessellation());
  EXPECT_EQ(half->tessellation.control, nullptr);
}

// An empty fragment path means that the stage is not wanted and does not count as a failure, while
// a path to a file that does not exist does.
TEST_F(ProgramTest, ValidityCountsEveryStage) {
  write_asset("shaders/bad.frag", "void main() { broken }\n");
  write_asset("shaders/bad.vert", "void main() { broken }\n");
  struct Case {
    const char* label;
    const char* vertex;
    const char* fragment;
    int32_t invalid;
  } table[] = {
      {"both compile", "shaders/v.vert", "shaders/f.frag", 0},
      {"fragment fails", "shaders/v.vert", "shaders/bad.frag", 1},
      {"vertex fails", "shaders/bad.vert", "shaders/f.frag", 1},
      {"vertex only", "shaders/v.vert", "", 0},
      {"vertex only and failing", "shaders/bad.vert", "", 1},
      {"vertex file missing", "shaders/none.vert", "shaders/f.frag", 1},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.label);
    Program* p = program_build_vs_fs(c.vertex, c.fragment, empty_define_map);
    // A program comes back even when a stage fails. Callers must look at invalid and not at the
    // pointer to learn whether it can be used.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->invalid, c.invalid);
  }
  Program* missing = program_build_compute("shaders/none.comp", empty_define_map);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->invalid, 1);
  // The one case here that gives no program at all: a null stage, as opposed to a stage that
  // exists but failed to build.
  EXPECT_EQ(program_create_compute(nullptr), nullptr);
}

TEST_F(ProgramTest, EditingAnIncludeRebuildsOnceAfterTheDebounce) {
  Program* p = program_build_compute("shaders/r.comp", empty_define_map);
  ASSERT_EQ(p->invalid, 0);
  const int32_t old_id = p->id;
  Shader* old_stage = p->compute;
  // Polling without an edit must not rebuild. Otherwise the pointer comparisons after the edit
  // would prove nothing.
  settle();
  EXPECT_EQ(p->compute, old_stage);

  edit_asset("shaders/lib/common.glsl", "float common_value() { return 2.0; }\n");
  // Neither of these two polls may rebuild: the change has to stay unaltered for a while before it
  // counts as settled. The third poll, below, does the work.
  resUpdateAll();
  resUpdateAll();
  EXPECT_EQ(p->compute, old_stage);
  resUpdateAll();
  ASSERT_NE(p->compute, old_stage);
  EXPECT_EQ(p->invalid, 0);
  EXPECT_NE(p->id, old_id);
  // The old stage can still be read after the rebuild, because replaced stages stay in memory
  // until program_free_superseded_stages is called, and this test does not call it.
  EXPECT_NE(p->compute->output.spirv, old_stage->output.spirv);
  EXPECT_EQ(p->compute->local_size_x, 4u);
  // Compares the whole event log, so a second reload or any compile message would fail here too.
  EXPECT_EQ(event_log_text(), "Shader reloaded successfully: shaders/r.comp\n");
  EXPECT_NE(log_text().find("Replacing shader id " + std::to_string(old_id) + " with " + std::to_string(p->id)),
            std::string::npos);
  // The watch holds exactly the paths of the latest build, owned by the program.
  EXPECT_EQ(watched_paths(p), (std::vector<std::string>{"shaders/r.comp", "shaders/lib/common.glsl"}));
  // The total, without regard to owner, shows that the program built during the reload left no
  // entries of its own behind.
  EXPECT_EQ(res_watch_list().size(), 2u);

  settle();
  settle();
  // Six more polls without an edit must leave the count at one: the rebuild registers its files
  // again, and that must not look like a new change.
  EXPECT_EQ(count_of(event_log_text(), "Shader reloaded successfully"), 1u);
}

TEST_F(ProgramTest, BrokenEditKeepsTheOldProgramRunningUntilAGoodEdit) {
  Program* p = program_build_compute("shaders/r.comp", empty_define_map);
  const int32_t old_id = p->id;
  Shader* running = p->compute;
  // A copy and not a reference, so that a rebuild writing into the running stage in place would be
  // noticed below.
  const std::vector<uint32_t> running_spirv = running->output.spirv;
  // Written before common.glsl names it, so the failure comes from undefined_thing inside the file
  // and not from a missing include.
  write_asset("shaders/lib/extra.glsl", "float extra() { return undefined_thing; }\n");

  // The broken edit brings in a new include that holds the error.
  edit_asset("shaders/lib/common.glsl", "#include \"extra.glsl\"\nfloat common_value() { return extra(); }\n");
  settle();
  // Said as a failure: the line used to begin "Replacing resource for shader id".
  EXPECT_NE(log_text().find("Shader id " + std::to_string(old_id) + ": its reload (id "), std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("did not build; the old shader keeps running"), std::string::npos);
  EXPECT_EQ(log_text().find("Replacing"), std::string::npos) << log_text();
  EXPECT_EQ(count_of(event_log_text(), "reloaded successfully"), 0u) << event_log_text();
  EXPECT_EQ(p->compute, running);
  EXPECT_EQ(p->compute->output.spirv, running_spirv);
  EXPECT_EQ(p->id, old_id);
  // The two flags are separate: invalid describes the stages now running, which are still good,
  // and reload_error describes the last attempt to replace them.
  EXPECT_EQ(p->invalid, 0);
  EXPECT_EQ(p->reload_error, 1);
  EXPECT_NE(event_log_text().find("undefined_thing"), std::string::npos);
  // The error is reported against the included file that holds it, not against r.comp, which was
  // the file being compiled.
  EXPECT_NE(event_log_text().find("0:shaders/lib/extra.glsl\n"), std::string::npos);
  EXPECT_EQ(event_log_text().find("reloaded successfully"), std::string::npos);
  // The failed build's new include is watched by the program, without duplicates.
  std::vector<std::string> paths = watched_paths(p);
  // Only the set of paths matters here, so the order is taken out of the comparison. A path
  // registered twice would still show up as an extra element.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"shaders/lib/common.glsl", "shaders/lib/extra.glsl", "shaders/r.comp"}));
  EXPECT_EQ(res_watch_list().size(), 3u);

  // Fixing the new include is enough to rebuild.
  edit_asset("shaders/lib/extra.glsl", "float extra() { return 3.0; }\n");
  // This rebuild can start only from the watch entry the failed build added: neither r.comp nor
  // common.glsl changes between the failure and the fix.
  settle();
  EXPECT_NE(p->compute, running);
  EXPECT_EQ(p->reload_error, 0);
  EXPECT_EQ(p->invalid, 0);
  EXPECT_NE(log_text().find("Replacing shader id " + std::to_string(old_id) + " with " + std::to_string(p->id)),
            std::string::npos);
  EXPECT_EQ(count_of(event_log_text(), "Shader reloaded successfully: shaders/r.comp\n"), 1u);
}

TEST_F(ProgramTest, SeveralFilesChangedTogetherRebuildOnce) {
  Program* p = program_build_compute("shaders/r.comp", empty_define_map);
  // A failing rebuild, then a good one, each after saving two of its files.
  const struct {
    // Placed after return in common_value(): "broken(" gives a syntax error and "2.0" a valid
    // constant, so the same steps run once through the failing and once through the successful
    // reload.
    const char* body;
    const char* rebuilt;  // what the log says of one rebuild
  } edits[] = {{"broken(", "did not build; the old shader keeps running"}, {"2.0", "Replacing shader id "}};
  for (const auto& edit : edits) {
    // The log is closed and then deleted so that each round counts only its own lines. Without
    // this the second round would also count the skipped callback of the first.
    log_close_file();
    std::filesystem::remove(dir_.path() / "app_log.txt");
    edit_asset("shaders/r.comp", std::string(kComputeMain) + "// edited\n");
    edit_asset("shaders/lib/common.glsl", std::string("float common_value() { return ") + edit.body + "; }\n");
    settle();
    std::string log = log_text();
    EXPECT_EQ(count_of(log, edit.rebuilt), 1u) << log;
    // Two entries change but only one rebuild may follow. The first callback replaces the
    // program's entries, so the second changed entry is found already removed and is skipped: two
    // changes, one rebuild, one skip.
    EXPECT_EQ(count_of(log, "Resource already removed from the list. No callback called"), 1u) << log;
  }
  EXPECT_EQ(p->reload_error, 0);
  EXPECT_EQ(watched_paths(p), (std::vector<std::string>{"shaders/r.comp", "shaders/lib/common.glsl"}));
}

TEST_F(ProgramTest, TwoProgramsSharingAnIncludeBothReload) {
  write_asset("shaders/r2.comp", std::string(kComputeMain) + "// second\n");
  Program* a = program_build_compute("shaders/r.comp", empty_define_map);
  Program* b = program_build_compute("shaders/r2.comp", empty_define_map);
  Shader* a_stage = a->compute;
  Shader* b_stage = b->compute;
  // Entries belong to a program and are not shared by path: two programs with two paths each make
  // four entries, with common.glsl listed twice. That is why both programs hear of its change.
  EXPECT_EQ(res_watch_list().size(), 4u);
  edit_asset("shaders/lib/common.glsl", "float common_value() { return 5.0; }\n");
  settle();
  EXPECT_NE(a->compute, a_stage);
  EXPECT_NE(b->compute, b_stage);
  EXPECT_EQ(count_of(event_log_text(), "Shader reloaded successfully"), 2u);
  EXPECT_EQ(watched_paths(a), (std::vector<std::string>{"shaders/r.comp", "shaders/lib/common.glsl"}));
  EXPECT_EQ(watched_paths(b), (std::vector<std::string>{"shaders/r2.comp", "shaders/lib/common.glsl"}));
}

TEST_F(ProgramTest, GraphicsReloadKeepsUnchangedStagesAndDefines) {
  write_asset("shaders/def.frag", "layout(location = 0) out vec4 c;\n#include \"lib/color.glsl\"\n"
                                  "void main() { c = base_color() * FACTOR; }\n");
  // The fragment text does not compile without FACTOR, so a valid program after the reload shows
  // that the rebuild used the program's defines again.
  Program* p = program_build_vs_fs("shaders/v.vert", "shaders/def.frag", {{"FACTOR", "0.5"}});
  ASSERT_EQ(p->invalid, 0) << event_log_text();
  Shader* vertex = p->vertex;
  Shader* fragment = p->fragment;
  edit_asset("shaders/lib/color.glsl", "vec4 base_color() { return vec4(0.25); }\n");
  settle();
  EXPECT_EQ(p->invalid, 0) << event_log_text();
  // The vertex text did not change: it comes from the in-memory cache with its id.
  EXPECT_NE(p->vertex, vertex);
  // The id follows the compiled result and the pointer follows the record: the unchanged vertex
  // stage gets a new record with its old id, while the fragment stage gets a new id.
  EXPECT_EQ(p->vertex->id, vertex->id);
  EXPECT_NE(p->fragment->id, fragment->id);
  EXPECT_EQ(p->defines, (DefineMap{{"FACTOR", "0.5"}}));
  // One line covers the whole program, with the stage paths in order, including the vertex stage
  // whose text did not change.
  EXPECT_EQ(event_log_text(), "Shader reloaded successfully: shaders/v.vert shaders/def.frag\n");
}

TEST_F(ProgramTest, GeneratedProgramsRebuildFromTheirTexts) {
  Program* p = program_build_from_strings("material", kVertex, kGeneratedFragment, empty_define_map);
  ASSERT_EQ(p->invalid, 0);
  Shader* fragment = p->fragment;
  edit_asset("shaders/lib/color.glsl", "vec4 base_color() { return vec4(0.75); }\n");
  settle();
  EXPECT_NE(p->fragment, fragment);
  EXPECT_NE(p->fragment->output.spirv, fragment->output.spirv);
  EXPECT_EQ(p->reload_error, 0);
  // Both stages were made from texts under the same label, so the label appears once for each
  // stage.
  EXPECT_EQ(event_log_text(), "Shader reloaded successfully: [text:material] [text:material]\n");
  EXPECT_EQ(watched_paths(p), (std::vector<std::string>{"shaders/lib/color.glsl"}));
}

TEST_F(ProgramTest, GeneratedComputeProgramsRebuildFromTheirTexts) {
  // SCALE has no definition in the text itself, so every build of it, the reload included, needs
  // the defines passed along.
  const char* text = R"(layout(local_size_x = 4) in;
#include <shaders/lib/common.glsl>
layout(std430) buffer Out { float v[]; } result;
void main() { result.v[gl_GlobalInvocationID.x] = common_value() * SCALE; }
)";
  const DefineMap defines{{"SCALE", "2.0"}};
  Shader* stage = shaderBuildGenericFromString("processor", text, kShaderStageCompute, defines);
  Program* p = program_create_compute(stage);
  ASSERT_NE(p, nullptr);
  // The stage was compiled before the program existed, so the program does not yet know its
  // defines. They must be set before any reload, since a rebuild takes them from the program, and
  // SCALE would otherwise be undefined.
  p->defines = defines;
  // The stage was built on its own and not by a program builder, so its include is put on the
  // watch list by this call.
  program_watch_files(*p);
  ASSERT_EQ(p->invalid, 0);
  edit_asset("shaders/lib/common.glsl", "float common_value() { return 0.5; }\n");
  settle();
  EXPECT_NE(p->compute, stage);
  EXPECT_NE(p->compute->output.spirv, stage->output.spirv);
  EXPECT_EQ(p->compute->path, "[text:processor]");
  EXPECT_EQ(p->reload_error, 0);
  EXPECT_EQ(p->defines, defines);
  EXPECT_EQ(watched_paths(p), (std::vector<std::string>{"shaders/lib/common.glsl"}));
  // A broken include keeps the rebuilt stage running.
  Shader* good = p->compute;
  edit_asset("shaders/lib/common.glsl", "float common_value() { broken }\n");
  settle();
  EXPECT_EQ(p->compute, good);
  // The error flag, cleared by the good rebuild before, is set again, although the compute pointer
  // has not moved.
  EXPECT_NE(p->reload_error, 0);
  program_destroy(p);
}

// A project's text is preprocessed in the compiler process, not here: its
// includes come back from there, so a change of an included file rebuilds the
// stage as it does the program's own, and the disk cache, keyed by the compile
// text the compiler process composed, serves each content of the include its
// own entry in a later run. A text the preprocessor refuses, and a project's
// file that asks for its preprocessed text, are reported and kept as the
// program's own are.
TEST_F(ProgramTest, AProjectsTextIsPreprocessedApartAndRebuildsWithItsIncludes) {
  const std::string text = R"(layout(local_size_x = 4) in;
#include <shaders/lib/common.glsl>
layout(std430) buffer Out { float v[]; } result;
void main() { result.v[gl_GlobalInvocationID.x] = common_value(); }
)";
  // Looked for again near the end of the test. It would be gone if the compiler process had opened
  // and truncated the same log file in the shared working folder.
  LOG_INFO("the program's log before the compiler process starts");
  // Label, text and defines are the same at each call, so any difference between the results comes
  // from the content of the include on disk.
  const auto build = [&] {
    Shader* stage = shaderBuildGenericFromString("custom", testenv::project_text(text), kShaderStageCompute, {});
    EXPECT_NE(stage, nullptr);
    return stage;
  };
  Shader* stage = build();
  ASSERT_NE(stage, nullptr);
  ASSERT_EQ(stage->error, 0) << (stage->output.messages.empty() ? "" : stage->output.messages.back());
  EXPECT_TRUE(stage->from_project);
  EXPECT_EQ(shader_isolation_stats().preprocesses, 1u) << "preprocessed in the compiler process";
  EXPECT_EQ(shader_compile_stats().isolated_compiles, 1u);
  EXPECT_EQ(stage->includes, (std::vector<std::string>{"shaders/lib/common.glsl"}));
  EXPECT_NE(stage->source.find("return 1.0;"), std::string::npos) << "the include's text, from the compiler process";
  Program* p = program_create_compute(stage);
  ASSERT_NE(p, nullptr);
  program_watch_files(*p);
  // Copied because later runs compare with it after the program has been destroyed and the
  // environment restarted.
  const std::vector<uint32_t> first = stage->output.spirv;

  edit_asset("shaders/lib/common.glsl", "float common_value() { return 0.5; }\n");
  settle();
  ASSERT_NE(p->compute, stage) << "rebuilt when its include changed";
  EXPECT_EQ(p->reload_error, 0);
  EXPECT_TRUE(p->compute->from_project);
  EXPECT_NE(p->compute->output.spirv, first);
  EXPECT_EQ(watched_paths(p), (std::vector<std::string>{"shaders/lib/common.glsl"}));
  const std::vector<uint32_t> second = p->compute->output.spirv;
  // The first build and the rebuild, each compiled in the compiler process: the changed include
  // must not be served from an earlier result.
  EXPECT_EQ(shader_compile_stats().isolated_compiles, 2u);
  program_destroy(p);

  // Later runs: each content of the include finds its own entry on disk.
  const struct {
    // The contents return in the reverse order of their compiles: 0.5 was the second result and
    // 1.0 the first. An entry keyed without the include's content would give both runs the same
    // SPIR-V.
    const char* include;
    const std::vector<uint32_t>* spirv;  // null: a content not compiled before
  } runs[] = {{"float common_value() { return 0.5; }\n", &second},
              {"float common_value() { return 1.0; }\n", &first},
              {"float common_value() { return 0.25; }\n", nullptr}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.include);
    // Begins a later run with fresh counters and without the stages held in memory, so a hit below
    // can only come from disk. The include is written after it and before the build that reads it.
    restart();
    write_asset("shaders/lib/common.glsl", run.include);
    Shader* again = build();
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->error, 0);
    // Each run ends in exactly one of two ways: a disk hit with no compile, or no hit and one
    // compile.
    EXPECT_EQ(shader_compile_stats().disk_cache_hits, run.spirv ? 1u : 0u);
    EXPECT_EQ(shader_compile_stats().isolated_compiles, run.spirv ? 0u : 1u);
    if (run.spirv) {
      EXPECT_EQ(again->output.spirv, *run.spirv);
    } else {
      // 0.25 was not compiled before, so its result must match neither stored one. A match would
      // mean that a wrong entry was served.
      EXPECT_NE(again->output.spirv, first);
      EXPECT_NE(again->output.spirv, second);
    }
  }

  // Refused by the preprocessor: the messages of the program's own texts.
  Shader* outside = shaderBuildGenericFromString(
      "outside", testenv::project_text("#include <../secret.glsl>\nvoid main() {}\n"), kShaderStageCompute, {});
  ASSERT_NE(outside, nullptr);
  // A refused text still yields a stage record, with its error set, just as a failed compile does.
  EXPECT_EQ(outside->error, 1);
  EXPECT_NE(event_log_text().find("Failed to preprocess: <outside>"), std::string::npos) << event_log_text();
  EXPECT_NE(event_log_text().find("Refused include file <../secret.glsl>"), std::string::npos) << event_log_text();
  EXPECT_NE(log_text().find("Failed to preprocess: <outside>"), std::string::npos);
  // The compiler process shares the working folder and keeps no log of its own there.
  EXPECT_NE(log_text().find("the program's log before the compiler process starts"), std::string::npos);

  // A project's file that asks for its preprocessed text gets it beside itself.
  write_asset("projects/p/custom.frag",
              "#define DUMP_PREPROCESSED 1\nlayout(location = 0) out vec4 c;\n#include <shaders/lib/color.glsl>\n"
              "void main() { c = base_color(); }\n");
  // Mixes the two kinds of source in one program: the vertex stage is the program's own file, and
  // only the fragment stage is marked as a project's.
  Program* dumped = program_build_vs_fs("shaders/v.vert", ProjectShaderFile{"projects/p/custom.frag"}, {});
  ASSERT_NE(dumped, nullptr);
  EXPECT_EQ(dumped->invalid, 0);
  ASSERT_NE(dumped->fragment, nullptr);
  EXPECT_TRUE(dumped->fragment->project_file);
  EXPECT_EQ(dumped->fragment->includes, (std::vector<std::string>{"shaders/lib/color.glsl"}));
  // The dump is named after the source with .pp added, and it holds the include's text in place of
  // the include line.
  EXPECT_NE(testenv::read_text_file(asset("projects/p/custom.frag.pp")).find("vec4 base_color()"), std::string::npos);
  program_destroy(dumped);
}

TEST_F(ProgramTest, ReloadWithoutRebuildableStages) {
  Program* vertex_only = program_build_vs_fs("shaders/v.vert", "", empty_define_map);
  const int32_t id = vertex_only->id;
  Shader* stage = vertex_only->vertex;
  // The reload reports success yet changes nothing: a program with only a vertex stage keeps its
  // id and its stage, and no event is logged. True therefore does not mean that new stages were
  // made.
  EXPECT_TRUE(shaderReloadProgram(*vertex_only));
  EXPECT_EQ(vertex_only->id, id);
  EXPECT_EQ(vertex_only->vertex, stage);
  Program empty;
  program_init(empty);
  EXPECT_TRUE(shaderReloadProgram(empty));
  EXPECT_EQ(event_log_text(), "");
}

TEST_F(ProgramTest, CloneSharesStages) {
  Program* p = program_build_vs_fs("shaders/v.vert", "shaders/f.frag", {{"A", "1"}});
  p->name = "original";
  Program* clone = program_clone(*p);
  EXPECT_NE(clone, p);
  // The copy points to the same stage records, so a record must outlive both programs. The tests
  // of shared stages below check when it may be freed.
  EXPECT_EQ(clone->vertex, p->vertex);
  EXPECT_EQ(clone->fragment, p->fragment);
  EXPECT_EQ(clone->id, p->id);
  EXPECT_EQ(clone->name, "original");
  EXPECT_EQ(clone->defines, p->defines);
  EXPECT_EQ(clone->invalid, p->invalid);
  // A new program still gets a fresh id after a clone.
  Program* next = program_create(nullptr, nullptr, nullptr, nullptr);
  // The copy shows the id of p, yet one number is used up in making it: with p at 7, the copy also
  // reads 7 and the next program gets 9.
  EXPECT_EQ(next->id, p->id + 2);
}

TEST_F(ProgramTest, WatchFilesMovesEntriesToTheEnd) {
  Program* p = program_build_vs_fs("shaders/v.vert", "shaders/f.frag", empty_define_map);
  Program* c = program_build_compute("shaders/r.comp", empty_define_map);
  ASSERT_EQ(res_watch_list().front()->owner, p);
  program_watch_files(*p);
  std::vector<std::string> order;
  for (const auto& entry : res_watch_list()) {
    order.push_back(entry->path);
  }
  // Registering again removes the program's entries and adds them at the end in reverse. The list
  // v.vert, f.frag, color.glsl, r.comp, common.glsl becomes r.comp, common.glsl, color.glsl,
  // f.frag, v.vert.
  EXPECT_EQ(order, (std::vector<std::string>{"shaders/r.comp", "shaders/lib/common.glsl", "shaders/lib/color.glsl",
                                             "shaders/f.frag", "shaders/v.vert"}));
  EXPECT_EQ(res_watch_list().front()->owner, c);
}

}  // namespace

namespace {

// What the retire hook was told: the stage ids of each retired record.
std::vector<std::vector<int32_t>>& retired_stage_ids() {
  // The hook is a plain function and can capture nothing, so it reaches its results through this
  // static. The static outlives a test, so the test clears it first.
  static std::vector<std::vector<int32_t>> seen;
  return seen;
}

void remember_retired(const Program& retired) {
  std::vector<int32_t> ids;
  // Stores ids and not pointers, since the records may be freed later. The order vertex, fragment,
  // compute must match the lists the test compares with.
  for (const Shader* s : {retired.vertex, retired.fragment, retired.compute}) {
    if (s) ids.push_back(s->id);
  }
  // The hook runs with the retired program already out of the live list.
  bool still_live = false;
  program_for_each_live([&](const Program& p) { still_live = still_live || &p == &retired; });
  EXPECT_FALSE(still_live);
  retired_stage_ids().push_back(ids);
}

TEST_F(ProgramTest, DestroyedProgramsLeaveTheListAndTheWatchAndTheHookHearsOfRetiredStages) {
  retired_stage_ids().clear();
  program_set_retire_hook(&remember_retired);
  const std::size_t before = program_live_count();
  Program* p = program_build_vs_fs("shaders/v.vert", "shaders/f.frag", empty_define_map);
  Program* c = program_build_compute("shaders/r.comp", empty_define_map);
  ASSERT_EQ(program_live_count(), before + 2);
  // Read now, because p and c can no longer be read once they are destroyed.
  const std::vector<int32_t> vs_fs = {p->vertex->id, p->fragment->id};
  const std::vector<int32_t> compute_ids = {c->compute->id};

  // A successful rebuild retires the stages it replaced, not the program.
  c->defines["SWITCH"] = "1";
  ASSERT_TRUE(shaderReloadProgram(*c));
  ASSERT_EQ(retired_stage_ids().size(), 1u);
  // The hook is given the replaced stages although c itself stays alive, so a listener must let go
  // of stage ids here and not treat c as gone.
  EXPECT_EQ(retired_stage_ids()[0], compute_ids);
  EXPECT_EQ(program_live_count(), before + 2) << "the rebuild's temporary program is gone";
  // A failed rebuild retires nothing: the old stages keep running.
  write_asset("shaders/f.frag", "this is not glsl\n");
  p->defines["OTHER"] = "1";
  // The reload is called directly, so neither polling nor the debounce plays a part in this
  // result.
  EXPECT_FALSE(shaderReloadProgram(*p));
  EXPECT_EQ(retired_stage_ids().size(), 1u);
  EXPECT_EQ(program_live_count(), before + 2);

  program_destroy(p);
  ASSERT_EQ(retired_stage_ids().size(), 2u);
  // The destroyed program hands over its first stages, which shows that the failed rebuild had not
  // swapped in any of its own.
  EXPECT_EQ(retired_stage_ids()[1], vs_fs);
  EXPECT_EQ(program_live_count(), before + 1);
  EXPECT_TRUE(watched_paths(p).empty()) << "no watch entry names the destroyed program";
  program_destroy(c);
  EXPECT_EQ(program_live_count(), before);
  EXPECT_TRUE(res_watch_list().empty());
  // The hook is shared by all programs, so leaving it set would make later tests run this one's
  // checks.
  program_set_retire_hook(nullptr);
}

// The stage records, stage ids and sets of stage ids of the live programs, counted
// by walking them, as the module's counts must give them.
struct StageUseWalk {
  // Records are counted by address and ids by value. Two programs built from the same files give
  // one user for each record but two users for each id.
  std::map<const Shader*, std::size_t> records;
  std::map<int32_t, std::size_t> ids;
  std::map<std::vector<int32_t>, std::size_t> sets;
};

// The order is part of the contract: program_stage_ids must list a program's ids in this same
// order, because the two are compared element by element. A program with a vertex and a fragment
// stage gives the fragment first, then the vertex.
std::vector<const Shader*> stages_in(const Program& p) {
  std::vector<const Shader*> stages;
  for (const Shader* s : {p.fragment, p.vertex, p.geometry, p.compute, p.tessellation.control,
                          p.tessellation.evaluation}) {
    if (s) stages.push_back(s);
  }
  return stages;
}

StageUseWalk walk_stage_uses() {
  StageUseWalk walk;
  program_for_each_live([&](const Program& p) {
    std::vector<int32_t> set;
    for (const Shader* s : stages_in(p)) {
      ++walk.records[s];
      ++walk.ids[s->id];
      set.push_back(s->id);
    }
    // A program without stages has no set to count. An empty key would group all such programs as
    // if they shared something.
    if (!set.empty()) ++walk.sets[set];
  });
  return walk;
}

// Every count the module answers equals the walk's, for every stage of `programs`.
void expect_counts_match_a_walk(const std::vector<const Program*>& programs, const std::string& where) {
  const StageUseWalk walk = walk_stage_uses();
  // Looks up without inserting and gives zero for a missing key, so the walk can stay const.
  auto walked = [](const auto& map, const auto& key) -> std::size_t {
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
  };
  for (const Program* p : programs) {
    std::vector<int32_t> set;
    for (const Shader* s : stages_in(*p)) {
      EXPECT_EQ(program_stage_users(s), walked(walk.records, s)) << where << ", stage " << s->path;
      EXPECT_EQ(program_stage_id_users(s->id), walked(walk.ids, s->id)) << where << ", stage id " << s->id;
      set.push_back(s->id);
    }
    const ProgramStageIds ids = program_stage_ids(*p);
    // A failed assertion here leaves only this helper, not the calling test, and skips the
    // programs not yet checked.
    ASSERT_EQ(std::vector<int32_t>(ids.ids, ids.ids + ids.count), set) << where;
    EXPECT_EQ(program_stage_ids_users(ids), walked(walk.sets, set)) << where << ", program " << p->name;
  }
}

// What the retire hook saw: whether the counts left the retired program out.
std::vector<std::string>& hook_faults() {
  static std::vector<std::string> faults;
  return faults;
}

// Compares the module's count for the retired set of ids with a fresh walk, made while the hook
// runs. If "files" is destroyed while "copy" lives, both must say one; with no other user left,
// both must say zero.
void check_counts_in_hook(const Program& retired) {
  const StageUseWalk walk = walk_stage_uses();
  std::vector<int32_t> set;
  for (const Shader* s : stages_in(retired)) set.push_back(s->id);
  auto it = walk.sets.find(set);
  const std::size_t walked = it == walk.sets.end() ? 0 : it->second;
  if (program_stage_ids_users(program_stage_ids(retired)) != walked) {
    // Faults are collected and not asserted here, so the test can report them once after all the
    // orders have run.
    hook_faults().push_back(retired.name + ": the counts still hold the retired stages");
  }
}

// Programs sharing stage records (a copy), stage ids only (the same files loaded
// again compile to the same ids) or nothing, destroyed in every order: after each
// destroy the counts equal a walk of the live programs, the retire hook already
// sees them without the destroyed program, and the stage records go exactly when
// their last user has gone, never while one runs them.
TEST_F(ProgramTest, SharedStagesAreFreedAfterTheirLastUserInAnyOrder) {
  program_set_retire_hook(&check_counts_in_hook);
  hook_faults().clear();
  const std::vector<std::string> names = {"files", "copy", "same files with geometry", "compute", "compute copy"};
  // Must start in ascending order: next_permutation returns false when it wraps round to the
  // sorted order, so a later start would skip some orders.
  std::vector<int> order = {0, 1, 2, 3, 4};
  int orders = 0;
  do {
    const std::string row = "order " + std::to_string(orders);
    const std::size_t stages_before = shader_stage_count();
    std::vector<Program*> programs(names.size());
    programs[0] = program_build_vs_fs("shaders/v.vert", "shaders/f.frag", empty_define_map);
    programs[1] = program_clone(*programs[0]);
    programs[2] = program_build_vs_fs_gs("shaders/v.vert", "shaders/f.frag", "shaders/g.geom", empty_define_map);
    programs[3] = program_build_compute("shaders/r.comp", empty_define_map);
    programs[4] = program_clone(*programs[3]);
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(programs[i]->invalid, 0) << names[i];
      programs[i]->name = names[i];
    }
    ASSERT_EQ(programs[2]->vertex->id, programs[0]->vertex->id) << "the same file compiles to the same id";
    ASSERT_NE(programs[2]->vertex, programs[0]->vertex) << "in a record of its own";
    // Two records for "files", three for the program with geometry and one for "compute" make six.
    // The two copies add none.
    ASSERT_EQ(shader_stage_count(), stages_before + 6);
    std::vector<const Program*> live(programs.begin(), programs.end());
    expect_counts_match_a_walk(live, row + ", made");

    for (int index : order) {
      Program* gone = programs[index];
      // Collected before the destroy, since gone cannot be read afterwards. The stage records
      // themselves stay valid until the free call further down.
      const std::vector<const Shader*> its_stages = stages_in(*gone);
      live.erase(std::find(live.begin(), live.end(), gone));
      program_destroy(gone);
      const std::string where = row + ", " + names[index] + " destroyed";
      expect_counts_match_a_walk(live, where);
      // The records of the destroyed program that no remaining program holds.
      std::set<const Shader*> unused(its_stages.begin(), its_stages.end());
      // What is left are the records only the destroyed program held. Destroying "files" while
      // "copy" lives leaves none; destroying "copy" after it leaves two.
      for (const Program* p : live) {
        for (const Shader* s : stages_in(*p)) unused.erase(s);
      }
      // Must come before the free call, while the records still exist.
      for (const Shader* s : unused) EXPECT_EQ(program_stage_users(s), 0u) << where;
      const std::size_t count = shader_stage_count();
      // The return value is the number of records freed. It must equal the unused set exactly:
      // more would take a stage from a running program, fewer would leave one behind.
      EXPECT_EQ(program_free_superseded_stages(), unused.size()) << where;
      EXPECT_EQ(shader_stage_count(), count - unused.size()) << where;
      EXPECT_EQ(program_superseded_pending(), 0u) << where;
    }
    EXPECT_EQ(shader_stage_count(), stages_before) << row;
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  // Five programs can be destroyed in 5! = 120 orders. The count guards against a loop that ends
  // early.
  EXPECT_EQ(orders, 120);
  // The message is evaluated only when the check fails, that is when the list holds a fault, so
  // front() is not called on an empty list.
  EXPECT_TRUE(hook_faults().empty()) << hook_faults().front();
  program_set_retire_hook(nullptr);
}

// A rebuild gives the program new stages; the ones it replaced are freed only
// when no program runs them any more: a copy still running them keeps them until
// it goes or is rebuilt too. A failed rebuild's own stages are freed at once, the
// old ones keep running.
TEST_F(ProgramTest, ARebuildFreesOnlyTheStagesNoProgramRuns) {
  struct Case {
    const char* name;
    bool copy_rebuilt;  // the copy is rebuilt the same way (else destroyed)
  };
  const Case cases[] = {{"the copy is rebuilt too", true}, {"the copy is destroyed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t stages_before = shader_stage_count();
    Program* p = program_build_vs_fs("shaders/v.vert", "shaders/f.frag", empty_define_map);
    Program* copy = program_clone(*p);
    const Shader* old_vertex = p->vertex;
    const Shader* old_fragment = p->fragment;

    p->defines["SWITCH"] = "1";
    ASSERT_TRUE(shaderReloadProgram(*p));
    ASSERT_NE(p->vertex, old_vertex);
    // Only the copy still runs the old vertex stage; before the reload the count was two.
    EXPECT_EQ(program_stage_users(old_vertex), 1u);
    EXPECT_EQ(program_stage_users(p->vertex), 1u);
    EXPECT_EQ(program_free_superseded_stages(), 0u) << "the copy runs the replaced stages";
    EXPECT_EQ(copy->vertex, old_vertex);
    // Two old records held by the copy and two new ones held by p.
    EXPECT_EQ(shader_stage_count(), stages_before + 4);

    // A failed rebuild of the copy: its failed stages go, the running ones stay.
    write_asset("shaders/f.frag", "this is not glsl\n");
    copy->defines["OTHER"] = "1";
    EXPECT_FALSE(shaderReloadProgram(*copy));
    EXPECT_EQ(copy->vertex, old_vertex);
    // Both records of the failed build go, including the vertex stage, whose own text was fine.
    EXPECT_EQ(program_free_superseded_stages(), 2u) << "the failed build's vertex and fragment";
    EXPECT_EQ(program_stage_users(old_fragment), 1u);
    // Restored before the copy is rebuilt, and also for the next case, which builds from the same
    // file.
    write_asset("shaders/f.frag", kFragment);
    // With OTHER removed and SWITCH added, the copy's defines equal those of p, which the shared
    // stage ids checked below depend on.
    copy->defines.erase("OTHER");

    if (c.copy_rebuilt) {
      copy->defines["SWITCH"] = "1";
      ASSERT_TRUE(shaderReloadProgram(*copy));
      // Shared by id only: the copy's rebuild made records of its own, which is why the stage
      // count below is four above the start and not two.
      EXPECT_EQ(program_stage_ids_users(program_stage_ids(*p)), 2u) << "both run the same compiled stages";
    } else {
      program_destroy(copy);
    }
    EXPECT_EQ(program_stage_users(old_vertex), 0u);
    EXPECT_EQ(program_stage_users(old_fragment), 0u);
    EXPECT_EQ(program_free_superseded_stages(), 2u) << "the replaced vertex and fragment";
    // Rebuilt, the copy holds two records beside the two of p; destroyed, it leaves only the two
    // of p.
    EXPECT_EQ(shader_stage_count(), stages_before + (c.copy_rebuilt ? 4 : 2));
    if (c.copy_rebuilt) program_destroy(copy);
    program_destroy(p);
    // Destroying a program does not free its stages, so this call must come before the count is
    // compared with the baseline.
    program_free_superseded_stages();
    EXPECT_EQ(shader_stage_count(), stages_before);
  }
}

}  // namespace

}  // namespace program_test

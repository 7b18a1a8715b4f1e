// The makers of the project files (the graph, the timeline, the resources and
// the shared gradients) put in pieces: over many calls, each stopped as soon as
// the maker looks at whether it may go on, they make the text they make whole,
// byte for byte, with no call putting more than a few values (inside a
// component's keys, lists and texts too); and a part changed or gone between
// two calls (a component deleted, a branch of its parameters gone, a record or
// a gradient deleted) is put as it is after the change, without its old data
// read again.
#include "engine/graph/project_file_maker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/gradient_set.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "project_file_fixtures.h"
#include "sequencer/sequencer_file.h"
#include "sequencer_fixture.h"
#include "system/hash_map.h"
#include "system/json_output.h"

namespace {

using seqtest::SequencerFixture;

enum class File { kGraph, kTimeline, kResources, kGradients };

const char* file_name(File file) {
  switch (file) {
    case File::kGraph:
      return "graph";
    case File::kTimeline:
      return "timeline";
    case File::kResources:
      return "resources";
    case File::kGradients:
      return "shared gradients";
  }
  return "";
}

std::unique_ptr<ProjectFileMaker> maker_of(File file, Project* project) {
  switch (file) {
    case File::kGraph:
      return graph_file_maker(project);
    case File::kTimeline:
      return sequencer_file_maker(project);
    case File::kResources:
      return resources_file_maker(project);
    case File::kGradients:
      return gradient_resources_file_maker();
  }
  return nullptr;
}

// What a run of a maker made: its text (when kept) and length, the parts it
// told, its calls and the most one call put.
struct Made {
  std::string text;
  std::size_t size = 0;
  std::vector<std::string> parts;
  std::size_t calls = 0;
  std::size_t most_put = 0;
};

// How a run calls the maker: whole (`more` always true), or in pieces, with a
// `more` that always says stop, the maker looking at it after `work_per_look`.
struct Way {
  const char* what;
  bool pieces;
  bool keep;
  std::size_t work_per_look;
};

class ProjectFilePiecesTest : public SequencerFixture {
 protected:
  void SetUp() override {
    SequencerFixture::SetUp();
    project_ = add_project("pieces");
    made_ = pftest::fill_project(project_, pftest::Scale{}, (dir_.path() / "assets").string(),
                                 [this](std::unique_ptr<EngineComponent> c) { components_.push_back(std::move(c)); });
  }

  // Runs the maker to its end; `between(out)` runs between two calls.
  Made run(File file, const Way& way, const std::function<void(const JsonPiecesWriter&)>& between = {}) {
    project_set_current(project_);
    std::unique_ptr<ProjectFileMaker> maker = maker_of(file, project_);
    Made made;
    maker->on_part = [&made](const ProjectFilePart& part) {
      made.parts.push_back(fmt::format("{0} {1} {2} {3}", part.bytes, part.kept,
                                       part.component ? part.component->uuid : 0, part.name.size()));
    };
    JsonPiecesWriter out(way.keep);
    out.set_work_per_look(way.work_per_look);
    const std::function<bool()> stop = [] { return false; };
    const std::function<bool()>& more = way.pieces ? stop : std::function<bool()>(project_file_maker_always);
    for (bool done = false; !done;) {
      const std::size_t before = out.size();
      done = maker->make(out, more);
      ++made.calls;
      made.most_put = std::max(made.most_put, out.size() - before);
      if (!done && between) between(out);
    }
    made.text = out.text();
    made.size = out.size();
    return made;
  }

  Made whole(File file) { return run(file, Way{"whole", false, true, 4096}); }

  // Frees a component the fixture made, after taking it out of the project's list.
  void delete_component(EngineComponent* component) {
    ComponentList& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), component), list.end());
    for (std::unique_ptr<EngineComponent>& owned : components_) {
      if (owned.get() == component) owned.reset();
    }
  }

  Project* project_ = nullptr;
  pftest::Made made_;
};

TEST_F(ProjectFilePiecesTest, EveryMakerPutInPiecesMakesTheTextItMakesWhole) {
  const std::vector<Way> ways = {
      {"a value a call, kept", true, true, 1},
      {"a value a call, counted", true, false, 1},
      {"seven values a call", true, true, 7},
      {"a look's work a call", true, true, 4096},
  };
  for (const File file : {File::kGraph, File::kTimeline, File::kResources, File::kGradients}) {
    SCOPED_TRACE(file_name(file));
    const Made expected = whole(file);
    ASSERT_GT(expected.size, 40000u) << "a fixture of large parts";
    EXPECT_EQ(expected.text.size(), expected.size);
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      const Made made = run(file, way);
      EXPECT_EQ(made.size, expected.size);
      if (way.keep) {
        EXPECT_TRUE(made.text == expected.text) << "the text differs from the first byte at "
                                                << std::mismatch(made.text.begin(), made.text.end(),
                                                                 expected.text.begin(), expected.text.end())
                                                           .first -
                                                       made.text.begin();
      }
      EXPECT_EQ(made.parts, expected.parts) << "the parts told, with their lengths";
      if (way.work_per_look == 1) {
        // The large parts (a component of tens of kilobytes) are put a few
        // values a call: a key, a piece of a text, a short element.
        EXPECT_GT(made.calls, expected.parts.size() * 2);
        EXPECT_LT(made.most_put, 2048u) << "the most one call put, of " << made.calls << " calls";
      }
    }
  }
}

// A change between two calls of a maker that is inside the part it changes:
// the part is taken back and put as it is now, so the file is the one a maker
// makes whole after the change. Run under the address sanitizer, a part read
// after its data was freed fails.
TEST_F(ProjectFilePiecesTest, APartChangedOrGoneBetweenTwoCallsIsPutAsItIsAfterTheChange) {
  struct Case {
    const char* what;
    File file;
    // Made once the text passes the first place of this in the text made whole.
    std::string inside;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the large node deleted inside its curve keys", File::kGraph, "\"interpolation\":2,\"keys\":[",
       [this] { delete_component(made_.large); }},
      {"a branch deleted inside its parameters", File::kGraph, "\"branch_name\":\"level 28\"",
       [this] {
         CvarTreeNode* parent = made_.deep->parent;
         parent->children.erase(std::find(parent->children.begin(), parent->children.end(), made_.deep));
         delete made_.deep;
       }},
      {"a curve parameter made a text inside its keys", File::kGraph, "\"interpolation\":2,\"keys\":[",
       [this] { made_.large->root.parameters[1]->type = CvarType::Text; }},
      {"the kept component deleted inside a held member", File::kGraph, "\"member 000100\"",
       [this] { delete_component(made_.kept); }},
      {"the large node deleted inside a track's keys", File::kTimeline, "\"uuid\":9000},\n {\"cvars\":[",
       [this] { delete_component(made_.large); }},
      {"the kept component deleted inside its tracks", File::kTimeline, "{\"active\":false,\"keyframes\":[",
       [this] { delete_component(made_.kept); }},
      {"a record deleted inside its path", File::kResources, "\"name\":\"scene long\",\"path\":\"scenes/",
       [this] { registry_delete_resource(project_->registry, registry_find(project_->registry, made_.record_name)); }},
      {"a gradient deleted inside its entries", File::kGradients,
       "{\"color\":\"" + gradient_color_to_text(GradientEntry{0.1f, 0.2f, 0.3f, 0.4f, 0.0f}) + "\"",
       [this] {
         gradient_set_delete(dynamic_cast<GradientResource*>(registry_find(gradient_set_owner(), made_.gradient_name)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const Made before = whole(c.file);
    const std::size_t at = before.text.find(c.inside);
    ASSERT_NE(at, std::string::npos);
    bool changed = false;
    const Made made = run(c.file, Way{"a value a call", true, true, 1}, [&](const JsonPiecesWriter& out) {
      // A few calls into the part, so that a piece of it is put and more remains.
      if (!changed && out.size() > at + c.inside.size() + 200) {
        c.change();
        changed = true;
      }
    });
    ASSERT_TRUE(changed);
    const Made after = whole(c.file);
    EXPECT_NE(after.text, before.text);
    EXPECT_TRUE(made.text == after.text) << "the text differs from the first byte at "
                                         << std::mismatch(made.text.begin(), made.text.end(), after.text.begin(),
                                                          after.text.end())
                                                    .first -
                                                made.text.begin();
    EXPECT_EQ(made.parts, after.parts);
  }
}

// An old file reads as a text made now but for what a run moves without an
// edit: the play position, the values of the parameters the frames write (by
// their unique ids, or where the writer noted one that has none), and the
// unique ids this run gave to parts its files had none for, each standing for
// one number of the old text throughout.
TEST(ProjectFileSameText, OnlyWhatPlayingAndANewRunMoveMayReadOtherwise) {
  // The made text, with "<P>" for the play position, "<A>" and "<B>" for the
  // values of parameters 77 (written by frames) and 78 (not), "<C>" and "<D>"
  // for those of two parameters without an id, the first written by frames
  // (noted), "<U>", "<R>" and "<O>" for ids; each case fills them in for the
  // old text.
  const std::string form =
      R"({"frame_current":<P>,"uuid":<U>,"ref":<R>,"other":<O>,"vars":[)"
      R"({"name":"a","type":5,"uuid":77,"value":{<A>}},{"name":"b","type":0,"uuid":78,"value":{<B>}},)"
      R"({"name":"c","type":5,"value":{<C>}},{"name":"d","type":5,"value":{<D>}}]})";
  struct Fill {
    std::string play = "120", uuid = "5000", ref = "5000", other = "5001";
    std::string a = R"("x":1.0,"y":2e+03,"z":-3.5)", b = R"("v":4.0)";
    std::string c = R"("x":0.5,"y":0.5,"z":0.5)", d = R"("x":0.5,"y":0.5,"z":0.5)";
  };
  const auto text = [&form](const Fill& f) {
    std::string t = form;
    for (const auto& [mark, value] : {std::pair<std::string, const std::string*>{"<P>", &f.play},
                                      {"<U>", &f.uuid},
                                      {"<R>", &f.ref},
                                      {"<O>", &f.other},
                                      {"<A>", &f.a},
                                      {"<B>", &f.b},
                                      {"<C>", &f.c},
                                      {"<D>", &f.d}}) {
      t.replace(t.find(mark), mark.size(), *value);
    }
    return t;
  };
  const std::string made = text(Fill{});
  const ProjectFileMaker::TextSpan play{made.find("120"), made.find("120") + 3};
  const HashSet<uint64_t> frame_written = {77};
  // As the writer notes a value: from the comma before its member to its end.
  const std::size_t c_value = made.find(R"(,"value")", made.find(R"("name":"c")"));
  const std::vector<JsonPiecesWriter::Span> noted = {{c_value, made.find('}', c_value) + 1}};
  const ProjectFileRun run{5000, 5010, &frame_written, noted};
  const auto with = [](std::function<void(Fill&)> change) {
    Fill f;
    change(f);
    return f;
  };
  struct Case {
    const char* what;
    std::string old;
    bool play_given;
    bool same;
  } cases[] = {
      {"the same text", made, false, true},
      {"another play position", text(with([](Fill& f) { f.play = "-3"; })), true, true},
      {"another play position, none given", text(with([](Fill& f) { f.play = "-3"; })), false, false},
      {"fresh ids as other numbers throughout", text(with([](Fill& f) { f.uuid = f.ref = "42", f.other = "9"; })), true,
       true},
      {"a fresh id as two numbers", text(with([](Fill& f) { f.uuid = "42", f.ref = "43"; })), true, false},
      {"two fresh ids as one number", text(with([](Fill& f) { f.uuid = f.ref = f.other = "42"; })), true, false},
      {"a fresh id as a negative number", text(with([](Fill& f) { f.uuid = f.ref = "-42"; })), true, false},
      {"another value the frames write", text(with([](Fill& f) { f.a = R"("x":0.25,"y":-7,"z":1e-05)"; })), true, true},
      {"another value the frames do not write", text(with([](Fill& f) { f.b = R"("v":5.0)"; })), true, false},
      {"another value the frames write that no id names",
       text(with([](Fill& f) { f.c = R"("x":-2,"y":0.0,"z":9e+07)"; })), false, true},
      {"another value of a parameter without an id that the frames do not write",
       text(with([](Fill& f) { f.d = R"("x":-2,"y":0.0,"z":9e+07)"; })), true, false},
      {"a value noted as written by frames, with another member",
       text(with([](Fill& f) { f.c = R"("x":0.5,"y":0.5,"w":0.5)"; })), true, false},
      {"a value the frames write, with another member", text(with([](Fill& f) { f.a = R"("x":1.0,"y":2.0,"w":3)"; })),
       true, false},
      {"a word", text(with([](Fill& f) { f.b = R"("w":4.0)"; })), true, false},
      {"a number where the made text has none", text(with([](Fill& f) { f.ref = "\"5000\""; })), true, false},
      {"more after it", made + " ", true, false},
      {"cut short", made.substr(0, made.size() - 1), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(project_file_same_but_play(c.old, made, c.play_given ? std::optional(play) : std::nullopt, run), c.same);
  }
  // Without the run's ids and values, those read otherwise are another text.
  EXPECT_FALSE(
      project_file_same_but_play(text(with([](Fill& f) { f.uuid = f.ref = "42", f.other = "9"; })), made, play));
  EXPECT_FALSE(
      project_file_same_but_play(text(with([](Fill& f) { f.a = R"("x":0.25,"y":-7,"z":1e-05)"; })), made, play));
  EXPECT_FALSE(project_file_same_but_play(text(with([](Fill& f) { f.c = R"("x":-2,"y":0.0,"z":9e+07)"; })), made,
                                          std::nullopt, ProjectFileRun{5000, 5010, &frame_written, {}}));
}

}  // namespace

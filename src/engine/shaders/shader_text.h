// Where a shader text came from, carried by its type.
//
// A project's files may hold text written to hurt the compiler or the driver
// (custom generators, processors and post blocks, raymarch programs and their
// defines, material overrides, snippet texts). The compile path isolates every
// stage whose inputs hold such text (shader_compile.h); the program's own
// shaders are trusted and compiled in this process. So that no route can hand a
// project's text over as if it were the program's own, the two are kept apart
// by type rather than by a flag each caller sets:
//
//  - `ProjectShaderText` is made only where project text is read: the parameter
//    store hands out the text of a parameter (what graph.json loaded and the
//    editor's text editor changed) as one (cvar_shader_text, engine/graph/cvar.h),
//    and the shader loader makes one of a file a project names
//    (ProjectShaderFile, program.h). Nothing else in the program can construct
//    one (tests have a stand-in of their own, tests/support/project_text.h).
//  - `ShaderText` is what the compile path takes: a stage's generated text, an
//    inline slot's snippet, a define's value (DefineMap). It is made implicitly
//    from a C string (a literal or constant of the program's own source) or from
//    a ProjectShaderText, and explicitly from a std::string only through
//    `ShaderText::shipped`, which says at the call that the text is the
//    program's own. A std::string does not convert: code that reads a
//    parameter's `text` and hands it on does not compile until it asks the
//    parameter store for the project's text.
//  - Text made from a project's text stays a project's: appending, replacing a
//    placeholder or cutting out a piece keeps the origin, and a copy of a define
//    map, a program or a stage keeps it with the text.
//
// The origin is part of a value's identity (==): the same characters from a
// project and from the program are different inputs, so no cache serves one for
// the other. Comparing with a plain string compares the characters only.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

struct Cvar;
class ProjectShaderText;
struct ProjectShaderFile;

// The project's text of a parameter (engine/graph/cvar.cpp).
ProjectShaderText cvar_shader_text(const Cvar& cvar);

// A file a project names, by its path relative to the asset folder. The shader
// loader reads its text as a project's (program.h builds programs from one).
struct ProjectShaderFile {
  std::string path;
};

class ProjectShaderText {
 public:
  ProjectShaderText(const ProjectShaderText&) = default;
  ProjectShaderText(ProjectShaderText&&) = default;
  ProjectShaderText& operator=(const ProjectShaderText&) = default;
  ProjectShaderText& operator=(ProjectShaderText&&) = default;

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const ProjectShaderText&) const = default;

 private:
  explicit ProjectShaderText(std::string text) : text_(std::move(text)) {}
  // The readers of project text: the parameter store and the shader loader
  // reading a file a project names.
  friend ProjectShaderText cvar_shader_text(const Cvar& cvar);
  friend ProjectShaderText project_shader_file_text(const ProjectShaderFile& file, std::string file_text);
  // Tests stand in for a project's file; defined in the test support library
  // only, so the program cannot link a call to it.
  friend ProjectShaderText project_shader_text_for_test(std::string text);

  std::string text_;
};

class ShaderText {
 public:
  ShaderText() = default;
  // A literal or constant of the program's own source.
  ShaderText(const char* text) : text_(text ? text : "") {}  // NOLINT(google-explicit-constructor)
  // A project's text.
  ShaderText(const ProjectShaderText& text) : text_(text.text()), from_project_(true) {}  // NOLINT
  // Text the program composed from its own pieces (a number, a format name, a
  // table's entry). Never a parameter's or a file's text.
  static ShaderText shipped(std::string text) { return ShaderText(std::move(text), false); }

  const std::string& text() const { return text_; }
  // Reading the characters is free; a string never converts back into a
  // ShaderText, so this is no way into the compile path.
  operator const std::string&() const { return text_; }  // NOLINT(google-explicit-constructor)
  bool from_project() const { return from_project_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  std::size_t find(std::string_view part, std::size_t from = 0) const { return text_.find(part, from); }
  // Empty, and the program's own again.
  void clear() { *this = ShaderText(); }

  // Appends; the result is a project's when either part is.
  ShaderText& operator+=(const ShaderText& more);
  friend ShaderText operator+(ShaderText a, const ShaderText& b) { return a += b; }

  // A text computed from this one (a placeholder replaced, a piece cut out),
  // with this one's origin.
  ShaderText derived(std::string text) const { return ShaderText(std::move(text), from_project_); }

  bool operator==(const ShaderText&) const = default;
  bool operator==(const char* text) const { return text_ == (text ? text : ""); }
  bool operator==(const std::string& text) const { return text_ == text; }
  bool operator==(std::string_view text) const { return text_ == text; }

 private:
  ShaderText(std::string text, bool from_project) : text_(std::move(text)), from_project_(from_project) {}

  std::string text_;
  bool from_project_ = false;
};

// The text, with "(project)" after it for a project's (test output).
std::ostream& operator<<(std::ostream& out, const ShaderText& text);

// The command dispatcher: the pages' named commands, their argument readers and
// the table of every name the program answers.
//
// A module registers the bodies of its own commands in `register_commands` of its
// folder; a name of the table that no module has filled answers that it is not
// available in this build. Arguments are read before a body changes anything, so
// a call with bad arguments changes nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quelp_shared/json.hpp"
#include "shell/app.hpp"
#include "util/result.hpp"

namespace quelp::ipc {

using Json = nlohmann::ordered_json;
using Answer = Result<Json>;

enum class Run { Inline, Sync, Async };

// A non-negative integer used as a list position.
struct Index {
  std::size_t value = 0;
};

// A text that names a file or folder. The system ends a name at its first NUL
// byte, so a path holding one would reach another file than the one named: the
// reader refuses it.
struct Path {
  std::string value;
};

// Thrown by the argument readers; carries the whole answer text.
struct ArgError {
  std::string text;
};

// "praca w tle przerwana: {}"
std::string task_died(std::string_view why);

class Call {
 public:
  Call(shell::App& app, shell::Invoke& invoke) : app(app), invoke_(invoke) {}

  shell::App& app;
  const std::string& command() const { return invoke_.command; }
  const std::string& label() const { return invoke_.label; }
  const Json& args() const { return invoke_.args; }

  // Required argument of type T: std::string, Path, bool, std::uint8_t, std::int32_t,
  // std::uint64_t, Index, float, double, Json, or std::vector of one of them. Throws ArgError.
  template <class T>
  T arg(std::string_view key) const {
    auto it = invoke_.args.find(key);
    if (it == invoke_.args.end()) throw ArgError{missing(key)};
    return convert<T>(key, *it);
  }

  // A required path argument (see Path), and a required list of them. Every
  // command that hands an argument to the file system reads it through these.
  std::string path(std::string_view key) const { return arg<Path>(key).value; }
  std::vector<std::string> paths(std::string_view key) const;

  // Optional argument: missing or null gives nothing.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    auto it = invoke_.args.find(key);
    if (it == invoke_.args.end() || it->is_null()) return std::nullopt;
    return convert<T>(key, *it);
  }

  // A record read by its owner's reader: `reader(const Json&) -> Result<T>`, whose
  // error is the conversion detail.
  template <class F>
  auto arg_with(std::string_view key, F&& reader) const {
    auto it = invoke_.args.find(key);
    if (it == invoke_.args.end()) throw ArgError{missing(key)};
    auto r = std::forward<F>(reader)(*it);
    if (!r) throw ArgError{invalid(key, r.error())};
    return std::move(*r);
  }

  // For async commands: runs `work` on the blocking pool and answers with its
  // result; a task that throws answers "praca w tle przerwana: {}".
  void blocking(std::function<Answer()> work);
  // The same for work that may answer at a moment of its own choosing, through
  // `respond` on the call it is handed (on the pool's thread); what it returns
  // after that is dropped.
  void blocking(std::function<Answer(Call&)> work);
  // The same, but a dead task answers `neutral` instead of an error.
  void blocking_or(std::function<Answer()> work, Json neutral);
  // Answers now (any thread); the answer leaves in order with the events posted
  // around it (`App::answer`). A call is answered once: a later answer, and what a
  // sync handler returns after answering itself, are dropped.
  void respond(Answer answer);
  // The same for a value already written as compact JSON text (`App::answer_text`).
  void respond_text(std::shared_ptr<const std::string> text, std::size_t offset);

  // The texts of argument failures.
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  template <class T>
  T convert(std::string_view key, const Json& v) const;

  shell::Invoke& invoke_;
};

using Handler = std::function<Answer(Call&)>;    // inline and sync: answers at once
using AsyncHandler = std::function<void(Call&)>;  // async: reads its arguments, then respond()s once

class Registry {
 public:
  Registry();
  // Fill a name of the table. Throws std::logic_error when the name is not in the
  // table or its run kind differs (a programming error, caught by the tests).
  void sync(std::string_view name, Handler handler);
  void async(std::string_view name, AsyncHandler handler);

  // The dispatcher: answers every call of a known name; false for unknown names.
  bool dispatch(shell::App& app, shell::Invoke& invoke) const;

  // Names in the table and whether a module filled them.
  struct Entry {
    Run run;
    Handler sync;
    AsyncHandler async;
  };
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// Fills the registry with every module that is part of this build.
void register_all(Registry& registry);

// ---- conversions ----
namespace detail {
std::expected<Index, std::string> as_index(const Json& v);
std::expected<Path, std::string> as_path(const Json& v);
template <class T>
struct Conv;
template <>
struct Conv<std::string> {
  static auto get(const Json& v) { return json::as_string(v); }
};
template <>
struct Conv<Path> {
  static auto get(const Json& v) { return as_path(v); }
};
template <>
struct Conv<bool> {
  static auto get(const Json& v) { return json::as_bool(v); }
};
template <>
struct Conv<std::uint8_t> {
  static auto get(const Json& v) { return json::as_u8(v); }
};
template <>
struct Conv<std::int32_t> {
  static auto get(const Json& v) { return json::as_i32(v); }
};
template <>
struct Conv<std::uint64_t> {
  static auto get(const Json& v) { return json::as_u64(v); }
};
template <>
struct Conv<Index> {
  static auto get(const Json& v) { return as_index(v); }
};
template <>
struct Conv<float> {
  static auto get(const Json& v) { return json::as_f32(v); }
};
template <>
struct Conv<double> {
  static auto get(const Json& v) { return json::as_f64(v); }
};
template <>
struct Conv<Json> {
  static std::expected<Json, std::string> get(const Json& v) { return v; }
};
template <class T>
struct Conv<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> get(const Json& v) {
    if (!v.is_array()) return std::unexpected("invalid type: " + json::kind_of(v) + ", expected a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (auto& item : v) {
      auto r = Conv<T>::get(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};
}  // namespace detail

template <class T>
T Call::convert(std::string_view key, const Json& v) const {
  auto r = detail::Conv<T>::get(v);
  if (!r) throw ArgError{invalid(key, r.error())};
  return std::move(*r);
}

}  // namespace quelp::ipc

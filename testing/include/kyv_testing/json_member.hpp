#pragma once
// Reading what an answer holds without trusting its shape. A const JSON value's operator[] on a
// key it lacks is undefined behaviour, and an answer that carries an error lacks exactly the
// keys a test reads; read through member(), the expectation fails and says what came back.
// Header-only. Test code only.
#include <cstddef>
#include <type_traits>

namespace kyv_testing {

// The member of `answer` at `path`, keys and array positions in turn (as in
// member(answer, "value", 0, "error", "kind")), or null where there is none.
template <class Json, class... Steps>
Json member(const Json& answer, const Steps&... path) {
  const Json* at = &answer;
  const auto step = [&at](const auto& s) {
    if (at == nullptr) return;
    if constexpr (std::is_integral_v<std::decay_t<decltype(s)>>) {
      const auto i = static_cast<std::size_t>(s);
      at = at->is_array() && i < at->size() ? &(*at)[i] : nullptr;
    } else {
      const auto it = at->find(s);  // end() on anything but an object
      at = it == at->end() ? nullptr : &*it;
    }
  };
  (step(path), ...);
  return at != nullptr ? *at : Json();
}

}  // namespace kyv_testing

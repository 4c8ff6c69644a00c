// What Download and Upload read from their requests alike: the size of each
// kind of argument and how a text argument is kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "base/xml.h"
#include "rpc/soapgen.h"  // cut_utf8
#include "state/cpe_task_list.h"

namespace cwmp::transfer {

inline constexpr std::size_t kMaxFileType = 64;  // FileType
inline constexpr std::size_t kMaxText = 255;     // URL, Username, Password, ...

// Keeps a text argument in its field: cut to `max` characters (never inside
// one), or refused (false) when it is longer and `refuse_long` says so (a
// URL or a credential cut short would name something else).
template <std::size_t N>
bool set_field(char (&field)[N], std::string_view v, std::size_t max, bool refuse_long) {
    if (refuse_long && v.size() > max) return false;
    cwmp::text::copy(field, cwmp::rpc::cut_utf8(v, max));
    return true;
}

// Walks the named children of a request's method element in order: f(name,
// text) returns 0 to go on, a fault code to stop with it, or -1 to stop
// without a fault. The walk's result is f's last one (0 after the last
// child).
template <class F>
int for_each_argument(cwmp::xml::Node* method, F&& f) {
    for (cwmp::xml::Node* c = method != nullptr ? mxmlGetFirstChild(method) : nullptr; c != nullptr;
         c = mxmlGetNextSibling(c)) {
        const char* name = cwmp::xml::name(c);
        if (name == nullptr) continue;
        if (const int r = f(std::string_view(name), cwmp::xml::text(c)); r != 0) return r;
    }
    return 0;
}

// Keeps a CommandKey: its first 32 characters, whole.
template <std::size_t N>
void set_command_key(char (&field)[N], std::string_view v) {
    static_assert(N >= cwmp::text::kCommandKeySize);
    cwmp::text::copy(field, cwmp::text::first_chars(v, cwmp::text::kCommandKeyChars));
}

// One transfer of each kind per session: a second would be acknowledged and
// never run. When a task of `kind` is queued already, the request of
// `method` is answered with fault 9004 and the result is the handler's (0,
// or -1 when not even the fault could be built); nullopt otherwise.
std::optional<int> refuse_if_queued(cwmp::state::TaskKind kind, const char* method);

}  // namespace cwmp::transfer

// The requests the agent owes the ACS (TransferComplete), sent when the ACS
// lets it speak.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace cwmp::state {
// The argument record of a request (for TransferComplete the transfer
// result); owned by its list entry.
struct RequestData {
    virtual ~RequestData() = default;
};
}  // namespace cwmp::state

struct cpe_req_node {
    int try_count = 0;                 // raised when the ACS answers with a retry fault
    char req_name[256] = {};
    std::unique_ptr<cwmp::state::RequestData> req_param_struct;
    // Put into a message of this session and not answered yet: not sent a
    // second time while its answer is pending.
    bool in_flight = false;
};

// Guards the list's membership: any thread may add a request. An entry's
// fields are read and changed, and entries removed, only by the thread that
// runs the session (the handler, or main at start-up), so a pointer that a
// search returns stays good in that thread. Only the logger's lock is taken
// under it; builders run without it.
extern cwmp::Mutex cpe_req_list_lock;
// Insertion order.
extern std::list<cpe_req_node> cpe_req_list_head GUARDED_BY(cpe_req_list_lock);

[[nodiscard]] int init_request() EXCLUDES(cpe_req_list_lock);
[[nodiscard]] int count_req_list(const std::list<cpe_req_node>& head);
// Appends a request named `name` owning `data`, behind any entries of that
// name already waiting (several transfers may be owed at once; they are sent
// and answered first in, first out). 0 or -1.
[[nodiscard]] int add_req(const char* name, std::unique_ptr<cwmp::state::RequestData> data)
    EXCLUDES(cpe_req_list_lock);
// The first entry of that name, or null.
[[nodiscard]] cpe_req_node* search_req_node(const char* name) EXCLUDES(cpe_req_list_lock);
// Builds the request into xmlroot; 0 or -1.
[[nodiscard]] int insert_request(cpe_req_node& node);
// Unlinks and frees the entry.
void del_req(cpe_req_node* node) EXCLUDES(cpe_req_list_lock);

namespace cwmp::state {
// How a request of a given name is written into xmlroot (installed by the
// module that owns the request, e.g. TransferComplete); 0 or -1.
using RequestBuilder = std::function<int(cpe_req_node&)>;
void set_request_builder(std::string_view name, RequestBuilder builder);
// The oldest entry of that name that went into a message and awaits its
// answer, or null: the one an answer from the ACS settles.
cpe_req_node* first_in_flight(std::string_view name) EXCLUDES(cpe_req_list_lock);
// Entries that may be sent now (not in flight).
int count_sendable_requests() EXCLUDES(cpe_req_list_lock);
// The next entry that may be sent, or null.
cpe_req_node* next_sendable_request() EXCLUDES(cpe_req_list_lock);
// Session start: answers still pending from an earlier session are owed again.
void clear_in_flight() EXCLUDES(cpe_req_list_lock);
}  // namespace cwmp::state

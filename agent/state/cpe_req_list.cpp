/*
 * Holds the requests owed to the ACS in arrival order, plus a registry of builders keyed by
 * request name. add_req appends under the lock. insert_request runs the builder registered for the
 * entry's name and, when it succeeds or no builder exists, marks the entry in flight, so that
 * next_sendable_request and count_sendable_requests skip it. first_in_flight finds the oldest
 * entry that an answer settles, and clear_in_flight makes every entry sendable again.
 */
#include "state/cpe_req_list.h"

#include <cstring>
#include <map>
#include <new>

#include "base/text.h"
#include "runtime/logger.h"

cwmp::Mutex cpe_req_list_lock;
std::list<cpe_req_node> cpe_req_list_head;

namespace {

constexpr cwmp::LogSite kLog{8, "cpe_req_list.c"};

// A function-local static built on first use; it is not guarded by cpe_req_list_lock.
std::map<std::string, cwmp::state::RequestBuilder, std::less<>>& builders() {
    static std::map<std::string, cwmp::state::RequestBuilder, std::less<>> b;
    return b;
}

}  // namespace

int init_request() {
    cwmp::MutexLock lk(cpe_req_list_lock);
    cpe_req_list_head.clear();
    return 0;
}

int count_req_list(const std::list<cpe_req_node>& head) { return static_cast<int>(head.size()); }

int add_req(const char* name, std::unique_ptr<cwmp::state::RequestData> data) {
    if (name == nullptr) return -1;
    cwmp::MutexLock lk(cpe_req_list_lock);
    try {
        // If this allocation throws, nothing is appended and data is freed when its parameter goes
        // out of scope.
        cpe_req_node& n = cpe_req_list_head.emplace_back();
        cwmp::text::copy(n.req_name, name);
        n.req_param_struct = std::move(data);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "Can't allocate enough memory for cpe_req_list\n");
        return -1;
    }
    CPE_LOG(kLog, 4, "Add %s to request list success\n", name);
    return 0;
}

cpe_req_node* search_req_node(const char* name) {
    cwmp::MutexLock lk(cpe_req_list_lock);
    if (cpe_req_list_head.empty()) {
        CPE_LOG(kLog, 4, "requset list have no request node\n");
        return nullptr;
    }
    for (cpe_req_node& n : cpe_req_list_head) {
        // A null name matches no entry.
        if (name != nullptr && std::strcmp(n.req_name, name) == 0) {
            CPE_LOG(kLog, 4, "Get %s node in request list sucessfullly\n", name);
            return &n;
        }
    }
    return nullptr;
}

int insert_request(cpe_req_node& node) {
    // The transparent comparator std::less<> lets the lookup use a string_view without building a
    // string.
    const auto it = builders().find(std::string_view(node.req_name));
    if (it == builders().end() || !it->second) {
        node.in_flight = true;  // nothing to write for it, and not offered again
        return 0;
    }
    // A failing builder leaves in_flight false, so the entry stays sendable.
    if (it->second(node) != 0) {
        CPE_LOG(kLog, 1, "Insert %s method failure", node.req_name);
        return -1;
    }
    node.in_flight = true;
    CPE_LOG(kLog, 4, "Insert %s method to xmlroot sucessfullly\n", node.req_name);
    return 0;
}

void del_req(cpe_req_node* node) {
    cwmp::MutexLock lk(cpe_req_list_lock);
    // Matched by address; a pointer that is not in the list removes nothing.
    cpe_req_list_head.remove_if([node](const cpe_req_node& n) { return &n == node; });
}

namespace cwmp::state {

void set_request_builder(std::string_view name, RequestBuilder builder) {
    builders()[std::string(name)] = std::move(builder);
}

cpe_req_node* first_in_flight(std::string_view name) {
    cwmp::MutexLock lk(cpe_req_list_lock);
    for (cpe_req_node& e : cpe_req_list_head)
        if (e.in_flight && name == e.req_name) return &e;
    return nullptr;
}

int count_sendable_requests() {
    cwmp::MutexLock lk(cpe_req_list_lock);
    int n = 0;
    for (const cpe_req_node& e : cpe_req_list_head) n += e.in_flight ? 0 : 1;
    return n;
}

cpe_req_node* next_sendable_request() {
    cwmp::MutexLock lk(cpe_req_list_lock);
    for (cpe_req_node& e : cpe_req_list_head)
        if (!e.in_flight) return &e;
    return nullptr;
}

void clear_in_flight() {
    cwmp::MutexLock lk(cpe_req_list_lock);
    for (cpe_req_node& e : cpe_req_list_head) e.in_flight = false;
}

}  // namespace cwmp::state

// Instances of multi-instance objects: copies of the template ("0") made at
// run time, removed again, and read from the device at start-up.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/text.h"
#include "datamodel/TRF_param.h"
#include "datamodel/dev_lib.h"
#include "runtime/logger.h"

namespace {

constexpr cwmp::LogSite kLog{6, "TRF_param.c"};

namespace text = cwmp::text;

// Only the first character is checked. Instances are named with %d and a zero instance is refused,
// so no instance name starts with '0'.
bool is_template(const TR_obj& o) { return o.name[0] == '0'; }

// Writes NUMBER into the first zero slot; when all four slots are used, the number is dropped.
void place_instance(std::array<std::int32_t, 4>& locate, std::int32_t number) {
    for (auto& slot : locate) {
        if (slot == 0) {
            slot = number;
            return;
        }
    }
}

// Declared ahead because copy_node and copy_chain call each other for nested objects.
bool copy_chain(const TR_obj& source, TR_obj& target, TR_obj* parent);

// Copies one object with its parameters and children (not its siblings).
bool copy_node(const TR_obj& s, TR_obj& t, TR_obj* parent, int number) {
    // Every field of T is overwritten or reset, which also frees any old links it had. The locate
    // comes from PARENT before the number is added: parent {2,0,0,0} with number 5 gives
    // {2,5,0,0}.
    std::memcpy(t.name, s.name, sizeof t.name);
    t.rw = s.rw;
    t.max = s.max;
    std::memcpy(t.obj_dev_func, s.obj_dev_func, sizeof t.obj_dev_func);
    std::memcpy(t.obj_instance_func, s.obj_instance_func, sizeof t.obj_instance_func);
    t.parent = parent;
    t.next.reset();
    t.child.reset();
    t.first_param.reset();
    t.locate = parent != nullptr ? parent->locate : std::array<std::int32_t, 4>{};
    // A nonzero NUMBER is the new instance's own number, because the copied name is still the
    // template's. Otherwise the source name becomes the number when it does not start with an
    // upper-case letter.
    if (number != 0) {
        CPE_LOG(kLog, 4, "Instance number is %d\n", number);
        place_instance(t.locate, number);
    } else if (!(s.name[0] >= 'A' && s.name[0] <= 'Z')) {
        place_instance(t.locate, text::to_int(s.name));
    }

    // The template's rotated list P1, Pn, ..., P2 comes out as P1, P2, ..., Pn.
    TR_param* first = nullptr;
    // Each copy after the first goes straight after the head, so reading P1, P3, P2 gives P1, P3
    // and then P1, P2, P3.
    for (const TR_param* p = s.first_param.get(); p != nullptr; p = p->next.get()) {
        auto q = cwmp::datamodel::new_param_node();
        // Parameters already copied stay on T; add_object_tree then discards T as a whole.
        if (!q) {
            CPE_LOG(kLog, 1, "malloc memory param_tmp fail!\n");
            return false;
        }
        std::memcpy(q->name, p->name, sizeof q->name);
        q->type = p->type;
        q->rw = p->rw;
        q->noti = p->noti;
        q->noti_def = p->noti_def;
        q->noti_rw = p->noti_rw;
        std::memcpy(q->dev_func, p->dev_func, sizeof q->dev_func);
        std::memcpy(q->access_list, p->access_list, sizeof q->access_list);
        q->parent = &t;
        if (first == nullptr) {
            t.first_param = std::move(q);
            first = t.first_param.get();
        } else {
            q->next = std::move(first->next);
            first->next = std::move(q);
        }
    }

    // Only the first child is linked here. copy_chain copies its siblings and stops after a
    // template, so the instances of a nested object are not copied into the new instance.
    if (s.child) {
        auto c = cwmp::datamodel::new_obj_node();
        if (!c) {
            CPE_LOG(kLog, 1, "malloc memory trobj_tmp fail!\n");
            return false;
        }
        t.child = std::move(c);
        if (!copy_chain(*s.child, *t.child, &t)) {
            CPE_LOG(kLog, 1, "add sub object fail!\n");
            return false;
        }
    }
    return true;
}

// Copies `source` and its following siblings; a template's siblings are
// instances and are never copied.
bool copy_chain(const TR_obj& source, TR_obj& target, TR_obj* parent) {
    const TR_obj* s = &source;
    TR_obj* t = &target;
    for (;;) {
        if (!copy_node(*s, *t, parent, 0)) return false;
        if (is_template(*s) || !s->next) return true;
        auto n = cwmp::datamodel::new_obj_node();
        if (!n) {
            CPE_LOG(kLog, 1, "malloc memory obj_tmp fail!\n");
            return false;
        }
        t->next = std::move(n);
        t = t->next.get();
        s = s->next.get();
    }
}

// Asks the device for the instances of X and adds them.
bool populate(TR_obj& x) REQUIRES(tree_lock) {
    bool ok = true;
    // x.parent is dereferenced; walk_chain calls this only for objects that have a parent.
    CPE_LOG(kLog, 4, "object parent name %s,object name %s\n", x.parent->name, x.name);
    CPE_LOG(kLog, 4, "obj_instance func:%s\n", x.obj_instance_func);
    for (int i = 0; i < 4; ++i) CPE_LOG(kLog, 4, "locate[%d] = %d\n", i, x.locate[static_cast<std::size_t>(i)]);
    std::vector<std::int32_t> instances;
    try {
        // max sizes the buffer the device function fills, with zeros marking unused entries; a
        // zero or negative max gives an empty buffer.
        instances.assign(static_cast<std::size_t>(x.max > 0 ? x.max : 0), 0);
    } catch (const std::bad_alloc&) {
        CPE_LOG(kLog, 1, "malloc memory fail\n");
        return false;
    }
    // Even when the device call fails, any nonzero numbers it left in the buffer are still added
    // below.
    const int r = cwmp::datamodel::call_instance_func(x.obj_instance_func, instances, x.locate);
    if (r != 0) {
        CPE_LOG(kLog, 1, "call vendor device func fail!\n");
        CPE_LOG(kLog, 1, "get instance_num fail!\n");
        ok = false;
    }
    for (std::int32_t n : instances) CPE_LOG(kLog, 4, "get instance_num :%d\n", n);
    for (std::int32_t n : instances) {
        if (n == 0) continue;
        CPE_LOG(kLog, 4, "new add instance name %d !\n", n);
        // add_object_tree refuses duplicates, so a number reported twice fails on its second add
        // and makes the result false.
        if (add_object_tree(n, &x) == 0) {
            CPE_LOG(kLog, 4, "add object %d success!\n", n);
        } else {
            CPE_LOG(kLog, 1, "add object %d fail!\n", n);
            ok = false;
        }
    }
    return ok;
}

// Visits X, its children (instances just added included), then its
// following siblings.
bool walk_chain(TR_obj* first) REQUIRES(tree_lock) {
    int index = 0;
    int last_fault = -1;
    for (TR_obj* x = first; x != nullptr; x = x->next.get(), ++index) {
        bool ok = true;
        // Only containers are asked for instances: rw 2, a name not starting with a digit, and a
        // parent that is not the template "0". Children of a template are therefore skipped, while
        // children of instances are filled.
        if (x->rw == 2 && x->parent != nullptr && x->parent->name[0] != '0' &&
            !(x->name[0] >= '0' && x->name[0] <= '9'))
            ok = populate(*x);
        // The child chain is walked after populate, so the new instances, appended after the
        // template, are visited and their own containers filled in turn.
        if (x->child && !walk_chain(x->child.get())) {
            CPE_LOG(kLog, 1, "add object fail!\n");
            ok = false;
        }
        // A fault does not stop the walk; every later sibling is still visited.
        if (!ok) last_fault = index;
    }
    for (int i = 0; i < last_fault; ++i) CPE_LOG(kLog, 1, "add object fail!\n");
    return last_fault < 0;
}

}  // namespace

int add_sub_object(const TR_obj* source, TR_obj* target, TR_obj* parent, int number) {
    // Copies one node with its parameters and children; linking it into a chain is left to the
    // caller.
    if (source == nullptr || target == nullptr) return -1;
    if (!copy_node(*source, *target, parent, number)) return -1;
    return 0;
}

int add_object_tree(int instance, TR_obj* multi) {
    if (multi == nullptr) return -1;
    if (instance == 0) {
        // "0" names the template; an instance of that name would shadow it.
        CPE_LOG(kLog, 1, "Instance number 0 is the template's name!\n");
        return -1;
    }
    // The node is allocated before the checks; every early return frees it through the unique_ptr.
    auto node = cwmp::datamodel::new_obj_node();
    if (!node) {
        CPE_LOG(kLog, 1, "malloc memory obj_tmp fail!\n");
        return -1;
    }
    TR_obj* tmpl = multi->child.get();
    // The template must be MULTI's first child, and instances follow it as its siblings.
    if (tmpl == nullptr || !is_template(*tmpl)) {
        CPE_LOG(kLog, 1, "config file fault first name is '0'!\n");
        return -1;
    }
    TR_obj* last = tmpl;
    for (TR_obj* c = tmpl->next.get(); c != nullptr; c = c->next.get()) {
        // Names are compared as numbers; the same walk finds the chain's end, where the new
        // instance is appended.
        if (text::to_int(c->name) == instance) {
            CPE_LOG(kLog, 1, "This instance number is eixst in tree:%d!\n", instance);
            return -1;
        }
        last = c;
    }
    // Built apart and linked only when whole: a copy that fails half way is
    // freed and leaves the tree as it was.
    if (add_sub_object(tmpl, node.get(), multi, instance) != 0) {
        CPE_LOG(kLog, 1, "call add sub object fail!\n");
        return -1;
    }
    // The copy still carries the template's name "0"; it is renamed only once the copy is
    // complete.
    std::snprintf(node->name, sizeof node->name, "%d", instance);
    last->next = std::move(node);
    return 0;
}

int del_object(TR_obj* multi, TR_obj* instance) {
    if (multi == nullptr || instance == nullptr) return -1;
    TR_obj* prev = multi->child.get();
    if (prev == instance) return -1;  // the template is not an instance
    while (prev != nullptr && prev->next.get() != instance) prev = prev->next.get();
    if (prev == nullptr) return -1;
    // The subtree is released first. The instance is then unlinked by handing its next to its
    // predecessor, so destroying it does not free the later siblings; INSTANCE dangles afterwards.
    tr_free_obj(std::move(instance->child));
    std::unique_ptr<TR_obj> owned = std::move(prev->next);
    prev->next = std::move(owned->next);
    CPE_LOG(kLog, 4, "have deleted object!\n");
    owned.reset();
    return 0;
}

int init_multi_obj(TR_obj* tree_root) {
    if (tree_root == nullptr) return -1;
    // Walks the whole tree from the root. Returns -1 if any add failed, and the adds that
    // succeeded are kept.
    return walk_chain(tree_root) ? 0 : -1;
}

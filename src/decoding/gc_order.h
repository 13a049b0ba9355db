// The order of a new document's containers in the garbage collector's list.
//
// The collector walks its list of tracked objects in order. An object met
// before anything that refers to it has been walked looks unreachable for
// the moment: it is moved aside, and moved back once its referrer is walked.
// The scanner makes each list and dict after its items, and the document
// class makes the document after its values, so in a freshly read document
// every container comes before its referrer, and a collection that walks
// them moves each one twice (over the same values made by a reader that
// makes each container before filling it, as the host's json does, a full
// collection took about a fifth less time). Re-tracking the containers of a
// record after its document, parent before child, puts them in the order the
// collector walks best. Tracking is only membership of the collector's list:
// nothing changes that Python code can see but the order and generation of
// gc.get_objects().
#pragma once
#include <algorithm>
#include <vector>

#include "common/ref.h"

namespace velm {

class ParentFirst {
 public:
  // Notes `root` and the tracked lists and dicts under it, each before its
  // own items. Called before anything but the scanner has seen them, so
  // the walk covers the scanner's own objects and nothing else.
  void collect(PyObject* root) {
    pending_.clear();
    if (is_container(root)) pending_.push_back(root);
    while (!pending_.empty()) {
      PyObject* o = pending_.back();
      pending_.pop_back();
      if (!PyObject_GC_IsTracked(o)) continue;  // a dict of atomic values holds no containers
      held_.push_back(Ref::borrow(o));
      const size_t first = pending_.size();
      if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(o); i < n; ++i)
          if (is_container(PyList_GET_ITEM(o, i))) pending_.push_back(PyList_GET_ITEM(o, i));
      } else {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value))
          if (is_container(value)) pending_.push_back(value);
      }
      std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());  // first item next
    }
  }

  // Moves what was noted, in its order, to the end of the collector's
  // youngest generation, and lets go of it.
  void retrack() {
    for (const Ref& r : held_) {
      PyObject* o = r.get();
      if (!PyObject_GC_IsTracked(o)) continue;
      PyObject_GC_UnTrack(o);
      PyObject_GC_Track(o);
    }
    clear();
  }

  // Lets go of what was noted; the room of a record with very many
  // containers is given back.
  void clear() {
    held_.clear();
    if (held_.capacity() > kKeptRoom) {
      std::vector<Ref>().swap(held_);
      std::vector<PyObject*>().swap(pending_);
    }
  }

  int traverse(visitproc visit, void* arg) const {
    for (const Ref& r : held_) Py_VISIT(r.get());
    return 0;
  }

 private:
  static constexpr size_t kKeptRoom = 1 << 16;

  static bool is_container(PyObject* o) { return PyList_CheckExact(o) || PyDict_CheckExact(o); }

  std::vector<Ref> held_;           // noted containers, parents first
  std::vector<PyObject*> pending_;  // the walk's own room, kept between records
};

}  // namespace velm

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
  // Holds a value of the record until retrack(): the caller's code (its
  // from_display) may run in between, and may drop or change it.
  void hold(PyObject* value) {
    if (is_container(value)) roots_.push_back(Ref::borrow(value));
  }

  // Moves the held values and the tracked lists and dicts under them to the
  // end of the collector's youngest generation, each before its own items,
  // and lets go of them. The walk looks at no more than `budget` items in
  // all: the record's text holds at least a byte for each of its values, so
  // its length in bytes bounds the walk by the scanner's own work, whatever
  // the caller's code put into the record in the meantime.
  void retrack(size_t budget) {
    pending_.clear();
    for (auto it = roots_.rbegin(); it != roots_.rend(); ++it) pending_.push_back(it->get());
    while (!pending_.empty() && budget > 0) {
      PyObject* o = pending_.back();
      pending_.pop_back();
      --budget;
      if (!PyObject_GC_IsTracked(o)) continue;  // a dict of atomic values holds no containers
      PyObject_GC_UnTrack(o);
      PyObject_GC_Track(o);
      const size_t first = pending_.size();
      if (PyList_CheckExact(o)) {
        const size_t seen = std::min(static_cast<size_t>(PyList_GET_SIZE(o)), budget);
        for (size_t i = 0; i < seen; ++i) {
          PyObject* item = PyList_GET_ITEM(o, static_cast<Py_ssize_t>(i));
          if (is_container(item)) pending_.push_back(item);
        }
        budget -= seen;
      } else {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (budget > 0 && PyDict_Next(o, &pos, &key, &value)) {
          --budget;
          if (is_container(value)) pending_.push_back(value);
        }
      }
      std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());  // first item next
    }
    clear();
  }

  // Lets go of the held values; the room of a very large walk is given back.
  void clear() {
    roots_.clear();
    if (pending_.capacity() > kKeptRoom) std::vector<PyObject*>().swap(pending_);
  }

  int traverse(visitproc visit, void* arg) const {
    for (const Ref& r : roots_) Py_VISIT(r.get());
    return 0;
  }

 private:
  static constexpr size_t kKeptRoom = 1 << 16;

  static bool is_container(PyObject* o) { return PyList_CheckExact(o) || PyDict_CheckExact(o); }

  std::vector<Ref> roots_;          // the record's values, held across the caller's code
  std::vector<PyObject*> pending_;  // the walk's own room, kept between records
};

}  // namespace velm

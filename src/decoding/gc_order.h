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
// record after its document, parent before child, puts them in the order
// the collector walks best. Only the containers that the scanner made for the record are
// moved: whatever the caller's code (its from_display) put into the record,
// a long-lived object, one in an older or the permanent generation
// (gc.freeze), stays where it is. Tracking is only membership of the
// collector's list: nothing changes that Python code can see but the order
// and generation of gc.get_objects().
#pragma once
#include <algorithm>
#include <vector>

#include "common/ref.h"

namespace velm {

class ParentFirst {
 public:
  // Where the scanner notes the containers it makes (held until retrack()
  // or clear(): the caller's code may drop them in between).
  std::vector<Ref>* made() { return &made_; }

  // Moves the tracked containers noted since the last clear() to the end of
  // the collector's youngest generation, each before its own items, and
  // lets go of them. The walk from each one goes down through the noted
  // containers only, and looks at no more than `budget` items in all: the
  // record's text holds at least a byte for each of its values, so its
  // length in bytes bounds the walk by the scanner's own work, whatever the
  // caller's code put into the record in the meantime. A container that
  // only this holds any more is about to go: left alone.
  void retrack(size_t budget) {
    sorted_.clear();
    for (const Ref& r : made_) sorted_.push_back(r.get());
    std::sort(sorted_.begin(), sorted_.end());
    taken_.assign(sorted_.size(), 0);
    walked_.clear();
    starts_.clear();
    // The last made first: each walk starts from a container that no other
    // noted one not yet walked holds (the record itself, then the values
    // before it made apart, such as its members).
    for (size_t i = made_.size(); i-- > 0 && budget > 0;) {
      if (!take(made_[i].get())) continue;
      starts_.push_back(walked_.size());
      pending_.clear();
      pending_.push_back(made_[i].get());
      while (!pending_.empty() && budget > 0) {
        PyObject* o = pending_.back();
        pending_.pop_back();
        --budget;
        walked_.push_back(o);
        const size_t first = pending_.size();
        if (PyList_CheckExact(o)) {
          const size_t seen = std::min(static_cast<size_t>(PyList_GET_SIZE(o)), budget);
          for (size_t k = 0; k < seen; ++k) {
            PyObject* item = PyList_GET_ITEM(o, static_cast<Py_ssize_t>(k));
            if (take(item)) pending_.push_back(item);
          }
          budget -= seen;
        } else if (PyDict_CheckExact(o)) {
          Py_ssize_t pos = 0;
          PyObject *key, *value;
          while (budget > 0 && PyDict_Next(o, &pos, &key, &value)) {
            --budget;
            if (take(value)) pending_.push_back(value);
          }
        }
        std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());  // first item next
      }
    }
    starts_.push_back(walked_.size());
    // The walks in the order their first containers were made.
    for (size_t w = starts_.size() - 1; w-- > 0;) {
      for (size_t k = starts_[w]; k < starts_[w + 1]; ++k) {
        PyObject* o = walked_[k];
        if (Py_REFCNT(o) == 1 || !PyObject_GC_IsTracked(o)) continue;  // a dict of atomic values holds no containers
        PyObject_GC_UnTrack(o);
        PyObject_GC_Track(o);
      }
    }
    clear();
  }

  // Lets go of the noted containers; the room for very many is given back.
  void clear() {
    made_.clear();
    if (made_.capacity() > kKeptRoom) {
      std::vector<Ref>().swap(made_);
      std::vector<PyObject*>().swap(sorted_);
      std::vector<char>().swap(taken_);
      std::vector<PyObject*>().swap(walked_);
      std::vector<PyObject*>().swap(pending_);
    }
  }

  int traverse(visitproc visit, void* arg) const {
    for (const Ref& r : made_) Py_VISIT(r.get());
    return 0;
  }

 private:
  static constexpr size_t kKeptRoom = 1 << 14;

  // True the first time for a noted container, false for anything else.
  bool take(PyObject* o) {
    if (!PyList_CheckExact(o) && !PyDict_CheckExact(o)) return false;
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), o);
    if (it == sorted_.end() || *it != o) return false;
    char& t = taken_[static_cast<size_t>(it - sorted_.begin())];
    if (t) return false;
    t = 1;
    return true;
  }

  std::vector<Ref> made_;           // the containers the scanner made for the record, in order
  std::vector<PyObject*> sorted_;   // the same, by address, with
  std::vector<char> taken_;         // whether each has been reached
  std::vector<PyObject*> walked_;   // the walks' order
  std::vector<size_t> starts_;      // where each walk begins in walked_
  std::vector<PyObject*> pending_;  // a walk's own room
};

}  // namespace velm

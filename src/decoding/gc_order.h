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
// record after its document, parent before child (as the scanner noted
// them, without walking the record), puts them in the order the collector
// walks best. Only the containers that the scanner made for the record are
// moved: whatever the caller's code (its from_display) put into the record,
// a long-lived object, one in an older or the permanent generation
// (gc.freeze), stays where it is. Tracking is only membership of the
// collector's list: nothing changes that Python code can see but the order
// and generation of gc.get_objects().
#pragma once
#include <vector>

#include "common/ref.h"
#include "decoding/json_scanner.h"

namespace velm {

class ParentFirst {
 public:
  using Made = JsonScanner::Made;

  // Where the scanner notes the containers it makes (held until retrack()
  // or clear(): the caller's code may drop them in between).
  std::vector<Made>* made() { return &made_; }

  // Moves the tracked containers noted since the last clear() to the end of
  // the collector's youngest generation, each before its own items (as the
  // scanner made them: nothing of the record is walked, so nothing that the
  // caller's code put into it is reached), and lets go of them. A container
  // that only this holds any more is about to go: left alone.
  void retrack() {
    // The notes are in the order made, each container after its own; the
    // last note is the last top-level container, whose own notes begin at
    // its `begin`, the one before that the previous top-level one ...
    tops_.clear();
    for (size_t end = made_.size(); end > 0; end = made_[end - 1].begin) tops_.push_back(end - 1);
    for (auto top = tops_.rbegin(); top != tops_.rend(); ++top) {
      pending_.clear();
      pending_.push_back(*top);
      while (!pending_.empty()) {
        const size_t i = pending_.back();
        pending_.pop_back();
        move(made_[i].container.get());
        // Its own top-level containers, the last first: pushed in that
        // order, the first comes next.
        for (size_t end = i; end > made_[i].begin; end = made_[end - 1].begin) pending_.push_back(end - 1);
      }
    }
    clear();
  }

  // Lets go of the noted containers; the room for very many is given back.
  void clear() {
    made_.clear();
    if (made_.capacity() > kKeptRoom) {
      std::vector<Made>().swap(made_);
      std::vector<size_t>().swap(tops_);
      std::vector<size_t>().swap(pending_);
    }
  }

  int traverse(visitproc visit, void* arg) const {
    for (const Made& m : made_) Py_VISIT(m.container.get());
    return 0;
  }

 private:
  static constexpr size_t kKeptRoom = 1 << 14;

  static void move(PyObject* o) {
    if (Py_REFCNT(o) == 1 || !PyObject_GC_IsTracked(o)) return;  // a dict of atomic values holds no containers
    PyObject_GC_UnTrack(o);
    PyObject_GC_Track(o);
  }

  std::vector<Made> made_;          // the containers the scanner made for the record, in order
  std::vector<size_t> tops_;        // the top-level ones, the last first
  std::vector<size_t> pending_;     // the walk's own room
};

}  // namespace velm

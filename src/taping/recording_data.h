// Data that atomic calls on a tape read at evaluation time (the matrices of
// quadratic forms). The tape that records such a call must own its data, so
// a recording collects what the density registers while it runs and hands it
// to the finished tape, whose clones share it.
#ifndef TESSIVORN_TAPING_RECORDING_DATA_H
#define TESSIVORN_TAPING_RECORDING_DATA_H

#include <memory>
#include <vector>

typedef std::vector<std::shared_ptr<const void>> AtomicData;

// Open while a density is recorded on this thread (one at a time per thread).
class RecordingData {
 public:
  RecordingData();
  ~RecordingData();
  RecordingData(const RecordingData&) = delete;
  RecordingData& operator=(const RecordingData&) = delete;

  // What the density registered, for the tape.
  AtomicData take();
  // Called by a density: the open recording of this thread keeps `data`.
  // Outside a recording nothing would own it, which is an error.
  static void keep(std::shared_ptr<const void> data);

 private:
  AtomicData data_;
};

#endif

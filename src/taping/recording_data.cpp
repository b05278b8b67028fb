/*
 * Keeps a thread_local pointer to the one open RecordingData: constructing a second on the same
 * thread stops, the destructor clears the pointer, and keep appends data to the open recording for
 * take to hand over.
 */
#include "taping/recording_data.h"

#include <Rcpp.h>
#include <utility>

namespace {
thread_local RecordingData* open_recording = nullptr;
}  // namespace

RecordingData::RecordingData() {
  if (open_recording != nullptr) Rcpp::stop("a recording is already open on this thread");
  open_recording = this;
}

RecordingData::~RecordingData() { open_recording = nullptr; }

AtomicData RecordingData::take() { return std::move(data_); }

void RecordingData::keep(std::shared_ptr<const void> data) {
  if (open_recording == nullptr)
    Rcpp::stop("atomic data registered outside a recording would have no owner");
  open_recording->data_.push_back(std::move(data));
}

// The parts of the HTTP transport that every implementation shares.
#include "platform/http_transport.h"

#include <algorithm>

namespace varnok::platform {

// Looks up response headers, sorts failure causes into retryable or not, and supplies the words
// for them. It also measures a transfer's speed: the transport adds bytes to a running total, and
// belowFloor compares that total with earlier snapshots of it. Header look-up is an exact
// comparison, and its pointer lasts only while the header list is unchanged.
const std::string* HttpResponse::header(std::string_view lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return &value;
  }
  return nullptr;
}

ErrorKind errorKindOf(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::Refused:
    case TransportFailure::Reset:
    case TransportFailure::Timeout:
    case TransportFailure::Truncated:
      return ErrorKind::Transient;
    case TransportFailure::NameResolution:
    case TransportFailure::Tls:
    case TransportFailure::ReceiverAborted:
    case TransportFailure::Protocol:
    case TransportFailure::Other:
      break;
  }
  return ErrorKind::Permanent;
}

// Keep these lower-case: the libcurl transport compares them with its lower-cased detail text to
// avoid a doubled prefix.
std::string_view describe(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::Refused:
      return "connection refused";
    case TransportFailure::Timeout:
      return "timeout";
    case TransportFailure::Reset:
      return "connection reset";
    case TransportFailure::Truncated:
      return "unexpected EOF";
    case TransportFailure::NameResolution:
      return "could not resolve host";
    case TransportFailure::Tls:
      return "tls";
    case TransportFailure::Protocol:
      return "protocol error";
    case TransportFailure::ReceiverAborted:
      return "aborted by receiver";
    case TransportFailure::Other:
      break;
  }
  return "http transport";
}

// The initial zero mark keeps marks_ non-empty, which belowFloor relies on.
SpeedWatch::SpeedWatch(const LowSpeedFloor& floor, Clock::time_point start) : floor_(floor) {
  marks_.push_back(Mark{start, 0});
}

bool SpeedWatch::belowFloor(Clock::time_point now) {
  if (floor_.bytesPerSecond <= 0 || floor_.window.count() <= 0) return false;
  // A window under 8 ms divides to zero, so the step is at least one clock tick.
  const auto step = std::max<Clock::duration>(floor_.window / kMarksPerWindow, Clock::duration(1));
  if (now - marks_.back().at >= step) marks_.push_back(Mark{now, total_});
  // Keep one mark at least a window old, and none older than that one.
  const Clock::time_point windowStart = now - floor_.window;
  auto firstRecent = std::find_if(marks_.begin(), marks_.end(),
                                  [&](const Mark& m) { return m.at > windowStart; });
  if (firstRecent == marks_.begin()) return false;  // not yet a window old
  // With marks every 7.5 s and now at 70 s, the window starts at 10 s, so the 7.5 s mark stays as
  // the baseline.
  marks_.erase(marks_.begin(), firstRecent - 1);
  const uint64_t got = total_ - marks_.front().total;
  // At 1024 bytes/s over 60000 ms, 61440 bytes pass and 61439 fall below.
  const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(floor_.window);
  // got / window < bytesPerSecond, without a fraction.
  return static_cast<double>(got) * 1000.0 <
         static_cast<double>(floor_.bytesPerSecond) * static_cast<double>(windowMs.count());
}

// Reports the configured floor, not the measured speed.
std::string SpeedWatch::describe() const {
  return "timeout: less than " + std::to_string(floor_.bytesPerSecond) + " bytes/s for " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(floor_.window).count()) +
         " ms";
}

}  // namespace varnok::platform

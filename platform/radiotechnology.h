#pragma once
// The cellular radio access technology, read by the reachability helper. Linux offers none, so it
// is None unless a test sets it. Inside the library only (not installed).

namespace quorvel::platform {

enum class RadioTechnology { None, GPRS, EDGE, LTE, Other };
RadioTechnology currentRadioTechnology();
void setRadioTechnologyForTesting(RadioTechnology technology);

}  // namespace quorvel::platform

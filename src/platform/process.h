#pragma once
// The process as the host started it: standard descriptors left closed are filled with
// /dev/null before the door opens anything, so none of its own pipes, sockets or files can
// take the place of the caller's line.
namespace tavrin {

// Call first thing in main, before any descriptor is opened.
void reserveStandardDescriptors();
// True when descriptor fd (0-2) was closed when the process started.
bool standardDescriptorWasClosed(int fd);

}  // namespace tavrin

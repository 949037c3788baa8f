// The parts of an uploaded form, held in an unnamed temporary file while the request is read
// instead of in memory: a slow or large upload costs no memory until its handler runs, and
// only then are the parts loaded into the request's files. Not thread-safe: one spool per
// request, used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/http.h"

namespace orvane::http {

class UploadSpool {
 public:
  UploadSpool() = default;
  ~UploadSpool();
  UploadSpool(const UploadSpool&) = delete;
  UploadSpool& operator=(const UploadSpool&) = delete;

  // Opens the file in $TMPDIR (else /tmp), unlinked from the start so that nothing is left
  // behind by a crash. Errors: no temporary directory that takes the file.
  Result<void> Open();
  // Starts the next part.
  void BeginPart();
  // Appends to the current part; a failed write marks the spool failed.
  void Append(std::string_view data);
  bool Failed() const { return failed_; }
  // Reads each part back into files[i].content (files in the order of BeginPart); false when a
  // read fails. May throw std::bad_alloc.
  bool Load(std::vector<UploadedFile>& files) const;

 private:
  struct Part {
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  int fd_ = -1;
  std::size_t end_ = 0;
  bool failed_ = false;
  std::vector<Part> parts_;
};

}  // namespace orvane::http

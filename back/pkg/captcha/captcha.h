// The challenge endpoint and a challenge's files: start-up of the
// process-wide challenge store, the handler of "/api/captcha/new", and the one
// place that names, writes and removes the picture and sound of a challenge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "back/pkg/guard/defences.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/os/file.h"

namespace captcha {

// Creates the process-wide challenge store with the configured lifetime and
// the removal queue of the picture files, bounded by captcha_max_pending and
// captcha_max_bytes. Then, with a shared store (captcha_store other than
// "memory"), schedules the removal of the pictures an earlier process left
// in the image directory at the end of their lifetime (see adoptPictures);
// with the memory store, removes them on a background thread at once (see
// RemoveLeftovers), since their challenges died with that process. A folder
// that cannot be listed is reported as "ERROR: cannot list captcha directory
// %q: %s\n" and the service goes on. Registers the figures of live challenges
// and pending removals in metrics::Default(). Called once by main after the
// configuration is loaded and before serving starts.
void Setup();

// Deletes the picture of every challenge still waiting for its removal, for
// the end of an orderly stop (the challenges die with the process and
// cannot be answered any more), after waiting for the start-up's removal of
// leftovers to end. Returns how many removals it took. Call it
// once the last request has been answered. With a shared challenge store
// (captcha_store other than "memory") the challenges outlive the process:
// nothing is removed and it returns 0. REQUIRES: Setup() has run.
std::size_t RemovePendingPictures();

// Issues a challenge for a "POST": 200 with its id, 405 for another method,
// 503 when the bound on pending challenges is reached (nothing is drawn or
// written), 500 when its picture cannot be written. Reads only the method,
// never the body. Thread-safe. REQUIRES: Setup() has run.
void HandleNew(http::ResponseWriter& w, const http::Request& r);

// Whether `id` has the form of the ids the engine issues (idLen characters
// of idChars). Every endpoint checks an id from a request or a store with it
// before the id goes near a store or a file name: any other text, such as
// "../outside/victim", could name a file outside the image directory.
bool IssuedId(std::string_view id);

// The picture file of challenge `id`: the image directory joined with
// "<id>.png", normalised. The one rule for everyone who writes or deletes the
// file. Reads Conf, so call it only after the configuration is loaded.
// REQUIRES: IssuedId(id).
std::string ImagePath(std::string_view id);

// The sound file of challenge `id`: the image directory joined with
// "<id>.wav", normalised. REQUIRES: IssuedId(id).
std::string AudioPath(std::string_view id);

// Deletes the files of challenge `id`: ImagePath(id), and AudioPath(id) when
// captcha_audio is on, each once. A file that is gone already (its lifetime
// passed, it was answered, or it was never spoken) is no failure and writes
// nothing; any other failure writes `format` with the path for its %q and
// the reason for its %s. An id that is not IssuedId removes nothing.
// Thread-safe.
void RemoveImage(os::FileSystem& files, std::string_view id,
                 std::string_view format);

// The folder's own pieces, declared here for its tests and benchmarks.

// Writes the picture of the challenge `id` (already in the challenge store)
// to ImagePath(id), created or truncated. Returns true when the whole
// picture was written; otherwise writes "ERROR: cannot write file %q: %s\n"
// or "ERROR: cannot write captcha into file %q: %s\n" (a few a second, the
// rest counted: os::ReportLimit), removes what was written of the file, and
// returns false. The file is closed before it returns. The first form uses
// os::RealFiles().
bool writeImage(std::string_view id);
bool writeImage(os::FileSystem& files, std::string_view id);

// writeImage giving the bytes written, or nullopt on failure.
std::optional<std::uint64_t> writePicture(os::FileSystem& files,
                                          std::string_view id);

// The two files of a challenge, "<id>.png" and "<id>.wav".
enum class fileKind { picture, sound };

// The file of `kind` of challenge `id` in the image directory (ImagePath or
// AudioPath), created (or truncated), opened or removed as os::FileSystem
// does. REQUIRES: IssuedId(id).
base::Result<std::unique_ptr<os::Writer>> createFile(os::FileSystem& files,
                                                     std::string_view id,
                                                     fileKind kind);
base::Result<std::unique_ptr<os::Reader>> openFile(os::FileSystem& files,
                                                   std::string_view id,
                                                   fileKind kind);
base::Result<void> removeFile(os::FileSystem& files, std::string_view id,
                              fileKind kind);

// A writer that counts the bytes it passes on to `w`, for the byte bound.
class countingWriter final : public os::Writer {
 public:
  explicit countingWriter(os::Writer& w) : inner(w) {}
  base::Result<std::int64_t> Write(std::span<const std::uint8_t> data) override;
  std::uint64_t total = 0;  // bytes written so far

 private:
  os::Writer& inner;
};

class removalQueue;

// The removal queue Setup made. REQUIRES: Setup() has run.
removalQueue& globalRemovals();

// HandleNew with its picture files written through `files` and their
// removal queued on `removals`; the answer holds the proof of work that
// `defences` ask for (HandleNew: guard::Configured()), and without
// defences.Picture no picture is drawn or written.
void handleNew(http::ResponseWriter& w, const http::Request& r,
               os::FileSystem& files, removalQueue& removals,
               const guard::Defences& defences = {});

}  // namespace captcha

// CoreError: the display text of every kind, and what each kind keeps besides its text.
#include "kest_launcher_core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "kest_launcher_core/http.hpp"

namespace {

using kest_launcher_core::CoreError;
using kest_launcher_core::HttpError;
using kest_platform::IoError;
using kest_platform::IoKind;

// Each factory must set its kind and build its exact display text. Verification and bad_object
// differ in their trailing words, which tell the user whether the download was discarded or kept.
TEST(CoreErrorDisplay, EveryKindHasItsText) {
  struct Case {
    CoreError error;
    CoreError::Kind kind;
    std::string shown;
  };
  const Case cases[] = {
      {CoreError::network("connection refused"), CoreError::Kind::Network,
       "network: connection refused"},
      {CoreError::api(401, "token revoked"), CoreError::Kind::Api,
       "the API said no: 401 token revoked"},
      {CoreError::api(500, ""), CoreError::Kind::Api, "the API said no: 500 "},
      {CoreError::verification("a.bin: hash mismatch"), CoreError::Kind::Verification,
       "verification failed: a.bin: hash mismatch \u2014 the download was discarded"},
      {CoreError::bad_object("bin/5.zst: raw hash"), CoreError::Kind::BadObject,
       "bad object on the CDN: bin/5.zst: raw hash \u2014 the verified pack download was kept"},
      {CoreError::install("no game.kesp in the install"), CoreError::Kind::Install,
       "install: no game.kesp in the install"},
      {CoreError::io(IoError::custom(IoKind::UnexpectedEof, "short read")), CoreError::Kind::Io,
       "io: short read"},
      // A stop has a kind of its own but is shown as the network failure it always was.
      {CoreError::cancelled("update cancelled"), CoreError::Kind::Cancelled,
       "network: update cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.shown);
  }
}

// Only an Io error exposes its IoError through io_error(). Every other kind returns null. The
// display is "io: " followed by the IoError's own message.
TEST(CoreErrorPayload, TheIoErrorIsKeptOnlyByAnIoError) {
  const CoreError io = CoreError::io(IoError::from_os(ENOENT));
  const IoError* kept = io.io_error();
  ASSERT_NE(kept, nullptr);
  if (kept != nullptr) {
    EXPECT_EQ(*kept, IoError::from_os(ENOENT));
  }
  EXPECT_EQ(io.display(), "io: " + IoError::from_os(ENOENT).message());
  for (const CoreError& other : {CoreError::network("x"), CoreError::api(404, "x"),
                                 CoreError::install("x"), CoreError::cancelled("x")}) {
    EXPECT_EQ(other.io_error(), nullptr) << other.display();
  }
}

// network() built from an HttpError keeps the HTTP kind. The same text passed as a plain string
// keeps none, so the two compare unequal despite identical display text.
TEST(CoreErrorPayload, AnHttpClientErrorKeepsItsKindAndText) {
  const HttpError status = HttpError::for_status(404, "http://127.0.0.1:1/latest.json");
  const CoreError from_status = CoreError::network(status);
  EXPECT_EQ(from_status.kind(), CoreError::Kind::Network);
  EXPECT_EQ(from_status.http_kind(), HttpError::Kind::Status);
  EXPECT_EQ(from_status.display(), "network: " + status.display());
  // Same text, different origin: not the same error.
  EXPECT_NE(from_status, CoreError::network(status.display()));
  EXPECT_EQ(CoreError::network(status.display()).http_kind(), std::nullopt);

  // A cancelled HttpError becomes the Cancelled kind, yet it is still shown with the "network: "
  // prefix.
  const HttpError stopped(HttpError::Kind::Cancelled, "request cancelled for url (u)");
  const CoreError from_stop = CoreError::network(stopped);
  EXPECT_EQ(from_stop.kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(from_stop.http_kind(), HttpError::Kind::Cancelled);
  EXPECT_EQ(from_stop.display(), "network: request cancelled for url (u)");
}

}  // namespace

/*
 * Checks the error helpers of the client without opening a connection: which errors count as a
 * reset, how failures map to trace classes, and when the shared-port hint is added.
 */
#include "tolvan/client/client.h"

#include <gtest/gtest.h>

#include "base/typed_error.h"

namespace tolvan::client {
namespace {

TEST(Client, ResetOrEOF) {
  EXPECT_TRUE(isConnResetOrEOF(stream::ErrEOF));
  EXPECT_TRUE(isConnResetOrEOF(base::Error::Wrap("read", stream::ErrUnexpectedEOF)));
  // Capital letters on purpose: the client searches for lower-case text, so this passes only if
  // case is ignored.
  EXPECT_TRUE(isConnResetOrEOF(base::Error::New("read: Connection reset by peer")));
  EXPECT_TRUE(isConnResetOrEOF(base::Error::New("write: Broken pipe")));
  EXPECT_FALSE(isConnResetOrEOF(base::Error::New("security: bad record")));
}

TEST(Client, Classes) {
  auto bg = base::Context::Background();
  auto [ctx, cancel] = base::Context::WithCancel(bg);
  cancel();
  auto other = base::Error::New("x");
  // The error itself says nothing of cancellation; the cancelled context alone decides, even with
  // connected true.
  EXPECT_EQ(classifyClientError(ctx, other, true), rpctrace::ErrorClass::kCanceled);
  EXPECT_EQ(classifyClientError(bg, base::Error::Wrap("a", base::ErrDeadlineExceeded), true),
            rpctrace::ErrorClass::kCanceled);
  EXPECT_EQ(classifyClientError(bg, other, false), rpctrace::ErrorClass::kDial);
  // Same context and connected flag as the last case, so the error type alone makes the
  // difference.
  EXPECT_EQ(classifyClientError(bg, security::MakeAuthorizationError({"DENIED", 5}), true),
            rpctrace::ErrorClass::kDenied);
  EXPECT_EQ(classifyClientError(bg, other, true), rpctrace::ErrorClass::kHandshake);
}

TEST(Client, SharedPortHint) {
  auto e = annotateSharedPortReset("<h:1?sock=abc>", false, stream::ErrEOF);
  EXPECT_EQ(e.message(),
            "shared_port at h:1 accepted the connection but the target daemon (sock=abc) did not respond -- it may "
            "be starting up, or is not currently registered with shared_port: EOF");
  EXPECT_TRUE(base::Is(e, stream::ErrEOF));
  // No sock in the address, so there is no target daemon to name and the error comes back
  // unchanged.
  EXPECT_EQ(annotateSharedPortReset("<h:1>", false, stream::ErrEOF).message(), "EOF");
  EXPECT_EQ(annotateSharedPortReset("<h:1?sock=abc>", false, base::Error::New("other")).message(), "other");
}

}  // namespace
}  // namespace tolvan::client

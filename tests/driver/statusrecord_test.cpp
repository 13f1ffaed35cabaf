// The repository URI as the status record shows it: without user or password.
#include "driver/statusrecord.h"

#include <gtest/gtest.h>

namespace updater::testing {
namespace {

TEST(StatusRecordUri, UserAndPasswordNeverShow)
{
    const struct { const char* uri; const char* shown; } cases[] = {
        {"http://fleet:s3cret@updates.example/base", "http://updates.example/base"},
        {"https://fleet@updates.example:8443/", "https://updates.example:8443/"},
        {"http://a@b:c@d@[::1]:80/x@y", "http://[::1]:80/x@y"},
        {"http://updates.example/path@with/at", "http://updates.example/path@with/at"},
        {"http://updates.example?key=a@b", "http://updates.example?key=a@b"},
        {"file:///media/usb@1/updates", "file:///media/usb@1/updates"},
        {"/var/lib/updater/mnt-usb-updates", "/var/lib/updater/mnt-usb-updates"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uriWithoutCredentials(c.uri), c.shown) << c.uri;
}

} // namespace
} // namespace updater::testing

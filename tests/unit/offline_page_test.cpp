#include "shell/offline_page.hpp"

#include <gtest/gtest.h>

using tolvar::shell::is_offline_page_address;
using tolvar::shell::LoadFailure;
using tolvar::shell::offline_page_address;
using tolvar::shell::percent_encode;

TEST(OfflinePage, AddressCarriesReasonAttemptAndTheFailedAddressWhole) {
    EXPECT_EQ(offline_page_address("desktop/offline.html", "http://127.0.0.1:8787/",
                                   LoadFailure::refused, 1),
              "tolvar://localhost/desktop/offline.html?reason=refused&n=1&to=http%3A%2F%2F127.0.0.1%"
              "3A8787%2F");
    // A share link keeps its fragment and query; '&', '#' and '=' cannot leak into the page's own
    // query.
    EXPECT_EQ(offline_page_address("/desktop/offline.html", "https://h/a?x=1&y=2#key",
                                   LoadFailure::tls, 3),
              "tolvar://localhost/desktop/offline.html?reason=tls&n=3&to=https%3A%2F%2Fh%2Fa%3Fx%"
              "3D1%26y%3D2%23key");
    EXPECT_NE(offline_page_address("p.html", "http://h/", LoadFailure::other, 0).find("&n=1&"),
              std::string::npos);
}

TEST(OfflinePage, EveryReasonHasItsName) {
    const std::pair<LoadFailure, const char*> cases[] = {
        {LoadFailure::refused, "refused"}, {LoadFailure::not_found, "dns"},
        {LoadFailure::unreachable, "unreachable"}, {LoadFailure::tls, "tls"},
        {LoadFailure::timeout, "timeout"}, {LoadFailure::dropped, "dropped"},
        {LoadFailure::other, "other"}};
    for (const auto& [failure, name] : cases)
        EXPECT_EQ(tolvar::shell::load_failure_name(failure), name);
}

TEST(OfflinePage, RecognisesOnlyItsOwnPage) {
    const char* page = "desktop/offline.html";
    EXPECT_TRUE(is_offline_page_address(page, "tolvar://localhost/desktop/offline.html"));
    EXPECT_TRUE(is_offline_page_address(page, "tolvar://localhost/desktop/offline.html?n=2"));
    EXPECT_FALSE(is_offline_page_address(page, "tolvar://localhost/desktop/offline.html.evil"));
    EXPECT_FALSE(is_offline_page_address(page, "tolvar://localhost/desktop/splash.html"));
    EXPECT_FALSE(is_offline_page_address(page, "http://localhost/desktop/offline.html"));
}

TEST(OfflinePage, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(percent_encode(" /?#&=%"), "%20%2F%3F%23%26%3D%25");
    EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

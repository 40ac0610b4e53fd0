/*
 * Checks MP_Event, a record of one analytics event: add() routes reserved keys, with or without a
 * leading $, into its fields and every other key into a keyed property map, and the constructor
 * stamps the current time. Its two serializers turn the record into JSON text, the track form with
 * event, properties and time, and the identify form with $-prefixed members and a $set object,
 * escaping keys and values in both.
 */
#include "kitbase/services/mp_event.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(MP_Event, AddSetsFieldsForTheirKeysAndPropertiesOtherwise) {
    struct Case {
        std::wstring key;
        // A member pointer lets one loop check each key against its own field.
        std::wstring MP_Event::*field;
    };
    const Case cases[] = {
        {L"$distinct_id", &MP_Event::distinct_id},
        {L"distinct_id", &MP_Event::distinct_id},
        {L"$name", &MP_Event::name},
        {L"name", &MP_Event::name},
        {L"$token", &MP_Event::token},
        {L"token", &MP_Event::token},
        {L"$ip", &MP_Event::ip},
        {L"ip", &MP_Event::ip},
    };
    for (const Case& c : cases) {
        MP_Event event;
        // Each reserved key, with or without $, fills its field and leaves properties empty.
        event.add(c.key, L"v");
        EXPECT_EQ(L"v", event.*c.field) << c.key;
        EXPECT_TRUE(event.properties.empty()) << c.key;
    }
    MP_Event event;
    event.add(L"Name", L"first");  // case matters: a property
    // A repeated key overwrites the earlier value instead of adding a second entry.
    event.add(L"Name", L"second");
    EXPECT_TRUE(event.name.empty());
    ASSERT_EQ(1u, event.properties.size());
    EXPECT_EQ(L"second", event.properties[L"Name"]);
}

TEST(MP_Event, TimeIsTakenAtConstruction) {
    const int64_t before = time(nullptr);
    MP_Event event;
    EXPECT_GE(event.time, before);
    EXPECT_LE(event.time, static_cast<int64_t>(time(nullptr)));
}

MP_Event sample() {
    MP_Event event;
    event.name = L"ERROR";
    event.distinct_id = L"id-1";
    event.token = L"tok";
    event.ip = L"203.0.113.9";
    // 0x100000005 keeps 5 in its low 32 bits, so the written time is 5.
    event.time = 0x100000005LL;  // only the low 32 bits are written
    event.add(L"OS", L"Windows 10+");
    event.add(L"NAME", L"boom");
    return event;
}

TEST(MP_Event, TrackForm) {
    // The ip field is not written; properties follow in key order, NAME before OS.
    EXPECT_EQ(
        L"{ \"event\": \"ERROR\",\"properties\": {\"distinct_id\": \"id-1\",\"token\": \"tok\",\"time\": 5,"
        L"\"NAME\": \"boom\",\"OS\": \"Windows 10+\"}}",
        sample().ToStringProperties());
}

TEST(MP_Event, IdentifyFormWithAndWithoutName) {
    MP_Event event = sample();
    // The identify form has no time, and name appears as the first member of $set only when it is
    // not empty.
    EXPECT_EQ(
        L"{ \"$distinct_id\": \"id-1\",\"$token\": \"tok\",\"$set\": {\"name\": \"ERROR\",\"NAME\": \"boom\","
        L"\"OS\": \"Windows 10+\"}}",
        event.ToStringIdentify());
    event.name.clear();
    EXPECT_EQ(
        L"{ \"$distinct_id\": \"id-1\",\"$token\": \"tok\",\"$set\": {\"NAME\": \"boom\",\"OS\": \"Windows "
        L"10+\"}}",
        event.ToStringIdentify());
}

TEST(MP_Event, KeysAndValuesAreEscaped) {
    MP_Event event;
    event.name = L"a\"b";
    event.add(L"k\\", std::wstring(L"q\"uote \\ back\nline\ttab\x01") + L"\u00e9");
    const std::wstring track = event.ToStringProperties();
    EXPECT_NE(std::wstring::npos, track.find(L"\"event\": \"a\\\"b\"")) << track;
    EXPECT_NE(std::wstring::npos, track.find(L"\"k\\\\\": \"q\\\"uote \\\\ back\\nline\\ttab\\u0001\u00e9\""))
        << track;
}

}  // namespace

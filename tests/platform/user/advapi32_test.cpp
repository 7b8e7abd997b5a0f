// The account and SID functions over a machine's accounts file.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Goes by the effective user ID, not the environment. An ID without a passwd entry gives an empty
// string, which the caller has to rule out before comparing.
std::string LoginName()
{
    struct passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// Folds a failed conversion into the returned text with its error code, so a plain string
// comparison covers both outcomes and a mismatch shows the reason.
std::string SidText(const void *sid)
{
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA((PSID)sid, &text))
        return "(invalid " + std::to_string(GetLastError()) + ")";
    // The text is allocated by the conversion and must be released with LocalFree, so it is copied
    // first.
    std::string copy = text;
    LocalFree(text);
    return copy;
}

// A state directory with an accounts file, named by STANDIN_STATE while the
// test runs.
class StandinAdvapi32Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char path[] = "/tmp/standin-advapi32-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(path));
        dir_ = path;
        const char *previous = getenv("STANDIN_STATE");
        // Remembers unset apart from set but empty, since TearDown restores the two differently.
        // The value is copied before setenv, which may invalidate the pointer from getenv.
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_)
            previous_ = previous;
        setenv("STANDIN_STATE", dir_.c_str(), 1);
        // Fields are name, kind and SID, split by tabs. Of the four alice lines the first has an
        // unreadable SID and the second another kind, so the tests expect the third, ending in
        // 1001; the fourth shows that a later duplicate does not win. One line ends in CR LF, and
        // the last name is UTF-8.
        WriteAccounts("# accounts of the test machine\n"
                      "\n"
                      "broken line without tabs\n"
                      "alice\tuser\tnot-a-sid\n"
                      "alice\tmachine\tS-1-5-21-1-2-3-999\n"
                      "alice\tuser\tS-1-5-21-1-2-3-1001\n"
                      "alice\tuser\tS-1-5-21-1-2-3-1999\n"
                      "Engineering\tgroup\tS-1-5-21-1-2-3-2001\r\n"
                      "Administrators\tgroup\tS-1-5-32-544\n"
                      "SYSTEM\tuser\tS-1-5-18\n"
                      "J\xC3\xBCrgen\tuser\tS-1-5-21-1-2-3-1003\n");
    }

    void TearDown() override
    {
        if (hadPrevious_) {
            setenv("STANDIN_STATE", previous_.c_str(), 1);
        } else {
            unsetenv("STANDIN_STATE");
        }
        fs::remove_all(dir_);
    }

    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any lookup reads it. An existing file is replaced.
    void WriteAccounts(const std::string &text) { std::ofstream(dir_ + "/accounts") << text; }

    std::string dir_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// The length goes in as the buffer's capacity and comes out as the size with the terminator: a
// login of "bob" gives 4.
TEST_F(StandinAdvapi32Test, GetUserNameCountsTheTerminator)
{
    const std::string name = LoginName();
    ASSERT_FALSE(name.empty());
    char buffer[256];
    DWORD length = sizeof(buffer);
    ASSERT_TRUE(GetUserNameA(buffer, &length));
    EXPECT_EQ(name, buffer);
    EXPECT_EQ(name.size() + 1, length);

    // An exact fit must succeed.
    length = (DWORD)name.size() + 1;
    EXPECT_TRUE(GetUserNameA(buffer, &length));

    // One byte too few, then the pure size query with a null buffer; both must report the same
    // needed size.
    for (DWORD capacity : {(DWORD)name.size(), (DWORD)0}) {
        length = capacity;
        memset(buffer, 'x', sizeof(buffer));
        // Cleared so that an error left by an earlier call cannot satisfy the check below.
        SetLastError(0);
        EXPECT_FALSE(GetUserNameA(capacity == 0 ? nullptr : buffer, &length));
        EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
        EXPECT_EQ(name.size() + 1, length);
        EXPECT_EQ('x', buffer[0]) << "nothing written when it does not fit";
    }
}

struct LookupCase {
    const char *Name;
    const char *Sid; // nullptr: not found
    const char *Domain;
    SID_NAME_USE Use;
};

TEST_F(StandinAdvapi32Test, LookupAccountName)
{
    // Names match without regard to case, but only whole: "alic" finds nothing. A domain prefix
    // must agree with the account's own domain. SYSTEM is listed as a user and Administrators as a
    // group, yet they are reported as well-known group and alias, so the kind column alone does
    // not decide the use.
    const std::vector<LookupCase> cases = {
        {"alice", "S-1-5-21-1-2-3-1001", "STANDIN", SidTypeUser},
        {"ALICE", "S-1-5-21-1-2-3-1001", "STANDIN", SidTypeUser},
        {"standin\\Alice", "S-1-5-21-1-2-3-1001", "STANDIN", SidTypeUser},
        {"Engineering", "S-1-5-21-1-2-3-2001", "STANDIN", SidTypeGroup},
        {"administrators", "S-1-5-32-544", "BUILTIN", SidTypeAlias},
        {"BUILTIN\\Administrators", "S-1-5-32-544", "BUILTIN", SidTypeAlias},
        {"NT AUTHORITY\\SYSTEM", "S-1-5-18", "NT AUTHORITY", SidTypeWellKnownGroup},
        {"J\xC3\xBCrgen", "S-1-5-21-1-2-3-1003", "STANDIN", SidTypeUser},
        {"nobody", nullptr, nullptr, SidTypeUnknown},
        {"OTHER\\alice", nullptr, nullptr, SidTypeUnknown},
        {"STANDIN\\", nullptr, nullptr, SidTypeUnknown},
        {"", nullptr, nullptr, SidTypeUnknown},
        {"alic", nullptr, nullptr, SidTypeUnknown},
    };
    for (const LookupCase &c : cases) {
        unsigned char sid[256];
        char domain[100];
        DWORD cbSid = sizeof(sid);
        DWORD cchDomain = sizeof(domain);
        SID_NAME_USE use = SidTypeUnknown;
        SetLastError(0);
        BOOL found = LookupAccountNameA(nullptr, c.Name, sid, &cbSid, domain, &cchDomain, &use);
        if (c.Sid == nullptr) {
            EXPECT_FALSE(found) << c.Name;
            EXPECT_EQ((DWORD)ERROR_NONE_MAPPED, GetLastError()) << c.Name;
            continue;
        }
        // Stops the test here, because the checks below read the SID and domain that only a
        // successful lookup fills in.
        ASSERT_TRUE(found) << c.Name << " error " << GetLastError();
        EXPECT_EQ(c.Sid, SidText(sid)) << c.Name;
        EXPECT_EQ(GetLengthSid(sid), cbSid) << c.Name;
        EXPECT_STREQ(c.Domain, domain) << c.Name;
        EXPECT_EQ(strlen(c.Domain), cchDomain) << c.Name << ": the domain's length without its terminator";
        EXPECT_EQ(c.Use, use) << c.Name;
    }
}

// The SID of alice has five subauthorities, so it takes 8 + 5 * 4 = 28 bytes; "STANDIN" takes 7
// characters plus a terminator.
TEST_F(StandinAdvapi32Test, LookupAccountNameWantsRoomForBoth)
{
    struct Room {
        DWORD Sid;
        DWORD Domain;
        bool Fits;
    };
    // No room at all, the SID one byte short, the domain one character short, and an exact fit for
    // both.
    for (const Room &room : {Room{0, 0, false}, Room{27, 8, false}, Room{28, 7, false}, Room{28, 8, true}}) {
        unsigned char sid[64];
        char domain[16];
        DWORD cbSid = room.Sid;
        DWORD cchDomain = room.Domain;
        SID_NAME_USE use;
        SetLastError(0);
        BOOL found = LookupAccountNameA(nullptr, "alice", room.Sid ? sid : nullptr, &cbSid,
                                        room.Domain ? domain : nullptr, &cchDomain, &use);
        EXPECT_EQ(room.Fits, found != FALSE) << room.Sid << "/" << room.Domain;
        // Holds in every case, even when only the domain is too small.
        EXPECT_EQ(28u, cbSid);
        if (!room.Fits) {
            EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
            EXPECT_EQ(8u, cchDomain) << "needed, with the terminator";
        } else {
            EXPECT_EQ(7u, cchDomain);
        }
    }
}

TEST_F(StandinAdvapi32Test, LookupAccountNameKnowsOnlyThisMachine)
{
    unsigned char sid[64];
    char domain[16];
    DWORD cbSid = sizeof(sid), cchDomain = sizeof(domain);
    SID_NAME_USE use;
    EXPECT_TRUE(LookupAccountNameA("standin", "alice", sid, &cbSid, domain, &cchDomain, &use));
    // The successful call left 7 here, the length without the terminator, which would be too small
    // a capacity for the next call.
    cchDomain = sizeof(domain);
    EXPECT_FALSE(LookupAccountNameA("fileserver", "alice", sid, &cbSid, domain, &cchDomain, &use));
    EXPECT_EQ((DWORD)RPC_S_SERVER_UNAVAILABLE, GetLastError());

    // A missing accounts file reads as an unknown name, not as a file error.
    fs::remove(dir_ + "/accounts");
    cchDomain = sizeof(domain);
    EXPECT_FALSE(LookupAccountNameA(nullptr, "alice", sid, &cbSid, domain, &cchDomain, &use));
    EXPECT_EQ((DWORD)ERROR_NONE_MAPPED, GetLastError()) << "no machine, no accounts";
}

// Raw bytes are the revision, the subauthority count, six authority bytes with the highest first,
// then four bytes per subauthority with the lowest first. Text is compared only for valid SIDs;
// otherwise it just labels the case.
struct SidCase {
    std::vector<unsigned char> Sid;
    bool Valid;
    std::string Text;
};

TEST(StandinSidTextTest, ValidityLengthAndText)
{
    // The largest SID allowed: 15 subauthorities of four bytes after the 8-byte header, 68 bytes
    // in all, each subauthority at its maximum of 4294967295.
    std::vector<unsigned char> fifteen(8 + 60, 0xFF);
    fifteen[0] = 1;
    fifteen[1] = 15;
    for (int i = 2; i < 7; i++)
        fifteen[i] = 0;
    fifteen[7] = 5;
    std::string fifteenText = "S-1-5";
    for (int i = 0; i < 15; i++)
        fifteenText += "-4294967295";

    // Bytes 0x20, 2 read as 0x0220, which is 544. An authority that fits in 32 bits is printed in
    // decimal, a larger one as twelve hex digits. The last two fail on revision 2 and on a count
    // of 16; the latter has no subauthority bytes behind it, so the header alone must decide.
    const std::vector<SidCase> cases = {
        {{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, true, "S-1-5-18"},
        {{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0}, true, "S-1-5-32-544"},
        {{1, 0, 0, 0, 0, 0, 0, 1}, true, "S-1-1"},
        {{1, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, true, "S-1-4294967295-1"},
        {{1, 1, 0, 1, 0, 0, 0, 0, 7, 0, 0, 0}, true, "S-1-0x000100000000-7"},
        {fifteen, true, fifteenText},
        {{2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, false, ""},
        {{1, 16, 0, 0, 0, 0, 0, 5}, false, ""},
    };
    for (const SidCase &c : cases) {
        EXPECT_EQ(c.Valid, IsValidSid((PSID)c.Sid.data()) != FALSE) << c.Text;
        if (c.Valid) {
            // Asked only of valid SIDs, since the death test below expects the call to end the
            // process otherwise.
            EXPECT_EQ(c.Sid.size(), GetLengthSid((PSID)c.Sid.data())) << c.Text;
            EXPECT_EQ(c.Text, SidText(c.Sid.data()));
        } else {
            // 1337 is ERROR_INVALID_SID.
            EXPECT_EQ("(invalid 1337)", SidText(c.Sid.data()));
        }
    }
    EXPECT_FALSE(IsValidSid(nullptr));
    // A valid SID, so the null output pointer is the only thing wrong with the call.
    unsigned char sid[] = {1, 0, 0, 0, 0, 0, 0, 1};
    SetLastError(0);
    EXPECT_FALSE(ConvertSidToStringSidA(sid, nullptr));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(StandinSidTextDeathTest, LengthOfAnInvalidSidIsAViolation)
{
    // Complete for its count of one; only the revision, 3, makes it invalid.
    unsigned char sid[] = {3, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0};
    EXPECT_DEATH(GetLengthSid(sid), "not a valid SID");
}

} // namespace

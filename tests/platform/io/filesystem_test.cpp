/*++

Module Name:

    filesystem_test.cpp

Abstract:

    Tests of the file systems behind the stand-in's volumes, through opens:
    the statuses of network and disk opens, case-insensitive and
    case-preserving names, names that are refused, host links that are never
    followed, and servers switched unreachable and back.

--*/

#include "test_filter.h"

#include <gtest/gtest.h>

#include <standin/pool.h>

#include <filesystem>

using namespace standin_test;

namespace
{

// Opens names on volumes backed by temporary host trees and compares the status of each open with
// the expected one. The parameterized fixture builds a fresh layout for each StatusCase, and two
// tables feed it network and disk names. The separate tests cover what a name and a status alone
// cannot express: a filter that rewrites the name, host links, directories differing only in case,
// servers that go down, and a root deleted under its volume. The trees must outlive the opens made
// on them, so each test keeps them as locals or in the fixture.
struct StatusCase {
    const char16_t *Name;
    NTSTATUS Expected;
};

//
// A layout with a few more things to trip over: a file where a directory
// could be, names that differ only in case, and non-ASCII names.
//
class FileSystemTest : public ::testing::TestWithParam<StatusCase>
{
protected:
    // The extra entries put a plain file at each level where a directory is expected: "fileserver"
    // in the place of a server and "srv/plainfile" in the place of a share. The non-ASCII names
    // are lower case on the host, so the upper-case opens in the table need more than ASCII case
    // folding.
    void SetUp() override
    {
        Volumes.reset(new Layout);
        Volumes->Mup.Add("srv/docs/Plans/Q1 report.txt");
        Volumes->Mup.Add("srv/plainfile");
        Volumes->Mup.Add("fileserver");
        Volumes->Mup.Add("srv/docs/\xC3\xA4rger.txt"); // U+00E4
        Volumes->Mup.Add("srv/docs/\xCF\x83igma/");    // U+03C3
        // The literal is split because a hex escape takes every hex digit that follows: joined,
        // the "e" would become part of \x9F. The names above need no split, since "r" and "i" are
        // not hex digits.
        Volumes->Mup.Add("srv/docs/stra\xC3\x9F"
                         "e.txt"); // U+00DF, which has no single upper-case unit
        Volumes->Disk.Add("Windows/System32/drivers/");
    }
    std::unique_ptr<Layout> Volumes;
};

// The name is added to the failure message through Ascii, so units outside printable ASCII show as
// question marks.
TEST_P(FileSystemTest, AnswersWithThePlatformsStatus)
{
    EXPECT_EQ(Open(GetParam().Name).Status, GetParam().Expected) << Ascii(GetParam().Name);
}

// The status tells which component failed. Below \Device\Mup a bad first component gives
// BAD_NETWORK_PATH and a bad or absent second one BAD_NETWORK_NAME. Within a share, a missing last
// component gives OBJECT_NAME_NOT_FOUND and a missing earlier one OBJECT_PATH_NOT_FOUND. A
// malformed name wins over all of these: nosuch\..\x is OBJECT_NAME_INVALID although the server
// does not exist. STRASSE does not find the name with U+00DF, as case is matched without expanding
// one unit into two.
INSTANTIATE_TEST_SUITE_P(Network, FileSystemTest,
                         ::testing::Values(
                             // What is there, in any case.
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\a.txt", STATUS_SUCCESS},
                             StatusCase{u"\\DEVICE\\MUP\\BACKUP\\DOCS\\a.txt", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\SRV\\DOCS\\PLANS\\A.TXT", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\plans\\q1 REPORT.txt", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\docs", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\Plans\\", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\home", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\\u00C4RGER.TXT", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\\u03A3IGMA", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\STRA\u00DFE.TXT", STATUS_SUCCESS},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\STRASSE.TXT", STATUS_OBJECT_NAME_NOT_FOUND},
                             // Servers and shares.
                             StatusCase{u"\\Device\\Mup\\nosuch\\docs\\a.txt", STATUS_BAD_NETWORK_PATH},
                             StatusCase{u"\\Device\\Mup\\fileserver\\docs\\a.txt", STATUS_BAD_NETWORK_PATH},
                             StatusCase{u"\\Device\\Mup\\srv\\nosuch\\a.txt", STATUS_BAD_NETWORK_NAME},
                             StatusCase{u"\\Device\\Mup\\srv\\plainfile\\a.txt", STATUS_BAD_NETWORK_NAME},
                             StatusCase{u"\\Device\\Mup\\srv", STATUS_BAD_NETWORK_NAME},
                             // Files and directories within a share.
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\b.txt", STATUS_OBJECT_NAME_NOT_FOUND},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\nosuch\\a.txt", STATUS_OBJECT_PATH_NOT_FOUND},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\a.txt\\b", STATUS_OBJECT_PATH_NOT_FOUND},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\a.txt\\", STATUS_OBJECT_NAME_INVALID},
                             // Names that are refused before anything is looked up.
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\..\\home", STATUS_OBJECT_NAME_INVALID},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\.", STATUS_OBJECT_NAME_INVALID},
                             StatusCase{u"\\Device\\Mup\\..\\srv\\docs", STATUS_OBJECT_NAME_INVALID},
                             StatusCase{u"\\Device\\Mup\\nosuch\\..\\x", STATUS_OBJECT_NAME_INVALID},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\\\a.txt", STATUS_OBJECT_NAME_INVALID},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\a/b", STATUS_OBJECT_NAME_INVALID},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\a.txt:stream", STATUS_OBJECT_NAME_INVALID},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\a*", STATUS_OBJECT_NAME_INVALID},
                             StatusCase{u"\\Device\\Mup\\srv\\docs\\\xD800x", STATUS_OBJECT_NAME_INVALID}));

// A disk has no server or share level, so the first component is already an ordinary name: C:\srv
// gives OBJECT_NAME_NOT_FOUND, not a network status. It also shows that the network tree's srv is
// not visible on the disk.
INSTANTIATE_TEST_SUITE_P(Disk, FileSystemTest,
                         ::testing::Values(StatusCase{u"\\??\\C:\\cache\\docs\\a.txt", STATUS_SUCCESS},
                                           StatusCase{u"\\??\\C:\\WINDOWS\\system32\\DRIVERS", STATUS_SUCCESS},
                                           StatusCase{u"\\??\\C:\\cache\\docs\\b.txt", STATUS_OBJECT_NAME_NOT_FOUND},
                                           StatusCase{u"\\??\\C:\\nosuch\\a.txt", STATUS_OBJECT_PATH_NOT_FOUND},
                                           StatusCase{u"\\??\\C:\\srv", STATUS_OBJECT_NAME_NOT_FOUND},
                                           StatusCase{u"\\??\\C:\\..", STATUS_OBJECT_NAME_INVALID},
                                           StatusCase{u"\\??\\C:\\cache\\..\\cache", STATUS_OBJECT_NAME_INVALID}));

TEST(FileSystem, NamesWithNulAreRefused)
{
    Layout Volumes;
    std::u16string Name = u"\\Device\\Mup\\srv\\docs\\a.txt";
    // The name ends in ".txt", so four units from the end is the place just before the dot.
    Name.insert(Name.size() - 4, 1, u'\0'); // "a\0.txt" as a counted string
    PSTANDIN_FILE File = nullptr;
    // The open takes a terminated name, so the NUL arrives through a filter
    // that lengthens the file object's name over it.
    TestFilter Filter;
    // Name is captured by reference and declared before Filter, so it still exists when the filter
    // is unregistered at the end of the test.
    Filter.PreCreate = [&Name](PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, PVOID *) {
        PFILE_OBJECT FileObject = FltObjects->FileObject;
        // The file object's name is relative to its device. sizeof counts the terminator, so 12 -
        // 1 skips the 11 units of \Device\Mup and leaves \srv\docs\a, the NUL and .txt: 16 units,
        // or 32 bytes.
        std::u16string Rest = Name.substr(sizeof("\\Device\\Mup") - 1);
        USHORT Bytes = (USHORT)(Rest.size() * sizeof(WCHAR));
        // The new buffer must come from pool, since it takes the place of a pool buffer in the
        // file object and is not freed here.
        auto *Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, Bytes, STANDIN_TAG('T', 'n', 'u', 'l')));
        // Copied by byte count; a string copy would stop at the embedded NUL.
        memcpy(Buffer, Rest.data(), Bytes);
        ExFreePoolWithTag(FileObject->FileName.Buffer, 0);
        FileObject->FileName.Buffer = Buffer;
        FileObject->FileName.Length = Bytes;
        FileObject->FileName.MaximumLength = Bytes;
        // Tells the Filter Manager that this callback changed the operation.
        FltSetCallbackDataDirty(Data);
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    // The name passed here is the one of an existing file, so the refusal can only come from the
    // name the filter put in its place.
    EXPECT_EQ(StandinIoOpenFile(u"\\Device\\Mup\\srv\\docs\\a.txt", &File, nullptr), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(File, nullptr);
}

// Links are placed at the server, share, directory and file levels, and each must give
// OBJECT_NAME_INVALID, even where a missing server or share would give a network status.
// FILE-LINK.TXT shows that a link is also recognized when found under another case.
TEST(FileSystem, HostLinksAreNeverFollowed)
{
    Layout Volumes;
    HostTree Outside;
    Outside.Add("secret.txt");
    Outside.Add("share/a.txt");
    Volumes.Mup.Symlink("srv/docs/out", Outside.Path());
    Volumes.Mup.Symlink("srv/docs/file-link.txt", Outside.Path("secret.txt"));
    // This target lies within the same share, so a link is refused for being a link, not for
    // leaving the tree. The last case opens the same a.txt by its real path and succeeds.
    Volumes.Mup.Symlink("srv/docs/inside", Volumes.Mup.Path("srv/docs/Plans"));
    Volumes.Mup.Symlink("linked", Outside.Path());
    Volumes.Mup.Symlink("srv/linkshare", Outside.Path("share"));
    // A relative target: from the root of the disk's tree it leads to the directory above it.
    Volumes.Disk.Symlink("escape", "..");

    struct {
        const char16_t *Name;
        NTSTATUS Expected;
    } Cases[] = {
        {u"\\Device\\Mup\\srv\\docs\\out\\secret.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\Mup\\srv\\docs\\out", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\Mup\\srv\\docs\\FILE-LINK.TXT", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\Mup\\srv\\docs\\inside\\a.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\Mup\\linked\\share\\a.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\Mup\\srv\\linkshare\\a.txt", STATUS_OBJECT_NAME_INVALID},
        {u"\\??\\C:\\escape\\x", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\Mup\\srv\\docs\\Plans\\a.txt", STATUS_SUCCESS},
    };
    for (const auto &Case : Cases) {
        EXPECT_EQ(Open(Case.Name).Status, Case.Expected) << Ascii(Case.Name);
    }
}

// Needs a host file system that tells Mixed and mixed apart; otherwise both files would land in
// one directory.
TEST(FileSystem, AnExactSpellingWinsOverACaseVariant)
{
    Layout Volumes;
    Volumes.Mup.Add("srv/docs/Mixed/only-upper.txt");
    Volumes.Mup.Add("srv/docs/mixed/only-lower.txt");
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\Mixed\\only-upper.txt").Status, STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\mixed\\only-lower.txt").Status, STATUS_SUCCESS);
    // Once the exact spelling Mixed is chosen, the lookup does not fall back to mixed, although
    // the file is there.
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\Mixed\\only-lower.txt").Status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(FileSystem, UnreachableServersAnswerBadNetworkPath)
{
    Layout Volumes;
    EXPECT_TRUE(StandinIoIsServerReachable(u"srv"));
    // Set as SRV and queried as srv, because server names are compared without regard to case.
    StandinIoSetServerReachable(u"SRV", FALSE);
    EXPECT_FALSE(StandinIoIsServerReachable(u"srv"));

    struct {
        const char16_t *Name;
        NTSTATUS Expected;
    } Down[] = {
        {u"\\Device\\Mup\\srv\\docs\\a.txt", STATUS_BAD_NETWORK_PATH},
        {u"\\??\\UNC\\Srv\\nosuch\\a.txt", STATUS_BAD_NETWORK_PATH},
        {u"\\Device\\Mup\\backup\\docs\\a.txt", STATUS_SUCCESS},
        {u"\\Device\\Mup\\srv\\docs\\..\\x", STATUS_OBJECT_NAME_INVALID},
    };
    // A server that is down answers before its shares are looked at, so the missing share gives
    // BAD_NETWORK_PATH instead of BAD_NETWORK_NAME. A malformed name is still refused first, and
    // the other server is not affected.
    for (const auto &Case : Down) {
        EXPECT_EQ(Open(Case.Name).Status, Case.Expected) << Ascii(Case.Name);
    }

    StandinIoSetServerReachable(u"srv", TRUE);
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_SUCCESS);
    // Taken down once more so that the reset has a state to undo.
    StandinIoSetServerReachable(u"srv", FALSE);
    StandinResetAll();
    EXPECT_TRUE(StandinIoIsServerReachable(u"srv")) << "every server is reachable after a reset";
}

// Builds the volumes by hand instead of through Layout, because their shared root has to be an
// empty directory that the test can delete.
TEST(FileSystem, RootOfAVolumeThatVanishedOnTheHost)
{
    HostTree Tree;
    std::string Root = Tree.Path("gone");
    Tree.Add("gone/");
    ASSERT_EQ(StandinIoCreateVolume(u"\\Device\\Mup", FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_MUP, StandinFsNetwork,
                                    Root.c_str()),
              STATUS_SUCCESS);
    ASSERT_EQ(StandinIoCreateVolume(u"\\Device\\HarddiskVolume1", FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS,
                                    StandinFsDisk, Root.c_str()),
              STATUS_SUCCESS);
    // Removed only after both volumes exist on it; remove deletes a directory only when it is
    // empty.
    std::filesystem::remove(Root);
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_BAD_NETWORK_PATH);
    // With the root in place a missing x would be OBJECT_NAME_NOT_FOUND, as C:\srv is above. Here
    // the directory that should hold x is gone, so the path is what is missing.
    EXPECT_EQ(Open(u"\\Device\\HarddiskVolume1\\x").Status, STATUS_OBJECT_PATH_NOT_FOUND);
}

} // namespace

// Any Velformation value: the loader reads no record that does not lie
// wholly within the value's data, and whatever it loads the save writes back
// as a well-formed chain; a value that was not loaded whole is kept, byte for
// byte, under VelformationUnloaded.
#include "fuzz_driver.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzStartTable();
    StandinRegistrySetValue((PCWSTR)FuzzParametersKey, u"Velformation", REG_BINARY, size ? data : nullptr,
                            (ULONG)size);
    LoadPersistentEntries();

    // Every loaded entry is written back; the chain must end within its length.
    AcquireTableLockExclusive(&TableLock, TRUE);
    if (!NT_SUCCESS(SavePersistentEntries())) abort();
    ReleaseTableLock(&TableLock);

    ULONG keptType = 0, keptLength = 0;
    if (StandinRegistryQueryValue((PCWSTR)FuzzParametersKey, u"VelformationUnloaded", &keptType, nullptr, 0,
                                  &keptLength) == STATUS_BUFFER_TOO_SMALL) {
        std::vector<uint8_t> kept(keptLength);
        StandinRegistryQueryValue((PCWSTR)FuzzParametersKey, u"VelformationUnloaded", &keptType, kept.data(),
                                  keptLength, &keptLength);
        if (keptType != REG_BINARY || keptLength != size || (size != 0 && memcmp(kept.data(), data, size) != 0)) {
            abort();
        }
        StandinRegistryDeleteValue((PCWSTR)FuzzParametersKey, u"VelformationUnloaded");
    }

    ULONG type = 0, length = 0;
    NTSTATUS status = StandinRegistryQueryValue((PCWSTR)FuzzParametersKey, u"Velformation", &type, nullptr, 0, &length);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        std::vector<uint8_t> chain(length);
        StandinRegistryQueryValue((PCWSTR)FuzzParametersKey, u"Velformation", &type, chain.data(), length, &length);
        ULONG offset = 0;
        for (;;) {
            if (offset + 10 > length) abort();
            REPARSE_RECORD header;
            memcpy(&header, chain.data() + offset, sizeof(header));
            ULONG padded = REPARSE_RECORD_PADDED_SIZE((ULONG)header.FilterNameLength + header.ReparseNameLength +
                                                      header.SidLength);
            if (offset + padded > length) abort();
            if (header.NextEntryOffset == 0) {
                if (offset + padded != length) abort();
                break;
            }
            if (header.NextEntryOffset != padded) abort();
            offset += padded;
        }
    }
    StandinRegistryDeleteValue((PCWSTR)FuzzParametersKey, u"Velformation");
    FuzzEndInput();
    return 0;
}

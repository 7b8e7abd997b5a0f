/*++

Module Name:

    gorvanecreate.cpp

Abstract:

    The create callbacks: every open on an attached network volume passes
    through PreCreateCallback, which redirects it at once, lets it try the
    requested path first with the redirected name as completion context, or
    lets it pass untouched.  PostCreateCallback redirects a deferred create
    that failed because the network path could not be reached, and frees the
    name otherwise.

    These callbacks never fail a create themselves, and allocate nothing but
    the redirected name's block (nothing at all when no entry matches).

Environment:

    Kernel mode, PASSIVE_LEVEL, in the context of the thread that opens.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(PAGE, PreCreateCallback)
#endif

/*++

Routine Description:

    Works out the requested path (the normalized name without its volume part,
    or the file object's own name when the name cannot be had), lets
    BuildReparseName decide, and installs the redirected name when the create
    is redirected at once.

Arguments:

    Data - the create's callback data.

    FltObjects - the related objects; FileObject is the file being opened.

    CompletionContext - receives the redirected name's block when the create
        is deferred.

Return Value:

    FLT_PREOP_COMPLETE after a redirection, FLT_PREOP_SUCCESS_WITH_CALLBACK for
    a deferred create, FLT_PREOP_SUCCESS_NO_CALLBACK otherwise.

--*/
FLT_PREOP_CALLBACK_STATUS FLTAPI
PreCreateCallback(_Inout_ PFLT_CALLBACK_DATA Data, _In_ PCFLT_RELATED_OBJECTS FltObjects,
                  _Flt_CompletionContext_Outptr_ PVOID *CompletionContext)
{
    FLT_PREOP_CALLBACK_STATUS result;
    PFLT_FILE_NAME_INFORMATION pNameInformation = NULL;
    UNICODE_STRING usRequestedPath;
    UNICODE_STRING usReparseName;
    PFILE_OBJECT pFileObject = FltObjects->FileObject;
    NTSTATUS status;

    PAGED_CODE();

    status = FltGetFileNameInformation(Data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT,
                                       &pNameInformation);
    if (NT_SUCCESS(status)) {

        usRequestedPath.Buffer = (PWCH)((PUCHAR)pNameInformation->Name.Buffer + pNameInformation->Volume.Length);
        usRequestedPath.Length = usRequestedPath.MaximumLength =
            (USHORT)(pNameInformation->Name.Length - pNameInformation->Volume.Length);

        result = BuildReparseName(&usRequestedPath, &usReparseName, CompletionContext);

        FltReleaseFileNameInformation(pNameInformation);

    } else if (pFileObject != NULL && pFileObject->FileName.Buffer != NULL) {

        //
        // The file object's own name, as it stands: relative to the volume,
        // or to another open file, not normalized.
        //
        result = BuildReparseName(&pFileObject->FileName, &usReparseName, CompletionContext);

    } else {

        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    }

    if (result == FLT_PREOP_COMPLETE) {

        //
        // The redirected name replaces the file object's name and belongs to
        // the file object from now on, like the buffer it replaces.
        //
        if (pFileObject->FileName.Buffer != NULL) {
            ExFreePoolWithTag(pFileObject->FileName.Buffer, 0);
        }
        pFileObject->FileName = usReparseName;

        Data->IoStatus.Status = STATUS_REPARSE;
        Data->IoStatus.Information = IO_REPARSE;
        FltSetCallbackDataDirty(Data);
    }

    return result;
}

/*++

Routine Description:

    Finishes a deferred create: when the fallback is enabled (bit 0 of
    FilterMode) and the create failed with STATUS_BAD_NETWORK_PATH, the
    redirected name becomes the file object's name, the create is reparsed and
    the network is taken as down from now on; otherwise the name is freed and
    the create keeps its own outcome.

Arguments:

    Data - the create's callback data.

    FltObjects - the related objects.

    CompletionContext - the redirected name's zero-terminated block.

    Flags - not looked at.

Return Value:

    FLT_POSTOP_FINISHED_PROCESSING.

--*/
FLT_POSTOP_CALLBACK_STATUS FLTAPI
PostCreateCallback(_Inout_ PFLT_CALLBACK_DATA Data, _In_ PCFLT_RELATED_OBJECTS FltObjects,
                   _In_opt_ PVOID CompletionContext, _In_ FLT_POST_OPERATION_FLAGS Flags)
{
    PFILE_OBJECT pFileObject = FltObjects->FileObject;

    UNREFERENCED_PARAMETER(Flags);

    if ((FilterMode & 1) != 0 && Data->IoStatus.Status == STATUS_BAD_NETWORK_PATH) {

        if (pFileObject->FileName.Buffer != NULL) {
            ExFreePoolWithTag(pFileObject->FileName.Buffer, 0);
        }
        RtlInitUnicodeString(&pFileObject->FileName, (PCWSTR)CompletionContext);

        Data->IoStatus.Status = STATUS_REPARSE;
        Data->IoStatus.Information = IO_REPARSE;
        FltSetCallbackDataDirty(Data);

        WriteULongNoFence(&NetworkState, 0);

    } else {

        ASSERT(CompletionContext != NULL);
        ExFreePoolWithTag(CompletionContext, 0);
    }

    return FLT_POSTOP_FINISHED_PROCESSING;
}

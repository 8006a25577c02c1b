// The image's load-config directory (IMAGE_LOAD_CONFIG_DIRECTORY64 as the
// current loader reads it, 280 bytes). Without a C run-time nobody else
// defines _load_config_used, and without it the loader ignores the Control
// Flow Guard table that the linker builds. It is written here rather than in
// C++ because the guard counts and flags are absolute linker symbols that
// only assembly can place into the record as constants.

    .section .rdata,"dr"
    .p2align 3
    .globl _load_config_used
_load_config_used:
    .long 280                       // Size
    .long 0                         // TimeDateStamp
    .short 0, 0                     // MajorVersion, MinorVersion
    .long 0, 0                      // GlobalFlagsClear, GlobalFlagsSet
    .long 0                         // CriticalSectionDefaultTimeout
    .quad 0, 0                      // DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold
    .quad 0                         // LockPrefixTable
    .quad 0, 0                      // MaximumAllocationSize, VirtualMemoryThreshold
    .quad 0                         // ProcessAffinityMask
    .long 0                         // ProcessHeapFlags
    .short 0, 0                     // CSDVersion, DependentLoadFlags
    .quad 0                         // EditList
    .quad 0                         // SecurityCookie (the stub uses no stack cookies)
    .quad 0, 0                      // SEHandlerTable, SEHandlerCount (x86 only)
    .quad __guard_check_icall_fptr  // GuardCFCheckFunctionPointer
    .quad __guard_dispatch_icall_fptr // GuardCFDispatchFunctionPointer
    .quad __guard_fids_table        // GuardCFFunctionTable
    .quad __guard_fids_count        // GuardCFFunctionCount
    .long __guard_flags             // GuardFlags
    .short 0, 0                     // CodeIntegrity.Flags, .Catalog
    .long 0, 0                      // CodeIntegrity.CatalogOffset, .Reserved
    .quad __guard_iat_table         // GuardAddressTakenIatEntryTable
    .quad __guard_iat_count         // GuardAddressTakenIatEntryCount
    .quad __guard_longjmp_table     // GuardLongJumpTargetTable
    .quad __guard_longjmp_count     // GuardLongJumpTargetCount
    .quad 0                         // DynamicValueRelocTable
    .quad 0                         // CHPEMetadataPointer
    .quad 0, 0                      // GuardRFFailureRoutine, ...FunctionPointer
    .long 0                         // DynamicValueRelocTableOffset
    .short 0, 0                     // DynamicValueRelocTableSection, Reserved2
    .quad 0                         // GuardRFVerifyStackPointerFunctionPointer
    .long 0, 0                      // HotPatchTableOffset, Reserved3
    .quad 0                         // EnclaveConfigurationPointer
    .quad 0                         // VolatileMetadataPointer
    .quad __guard_eh_cont_table     // GuardEHContinuationTable
    .quad __guard_eh_cont_count     // GuardEHContinuationCount

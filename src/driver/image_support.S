// Routines that a C run-time would otherwise supply to this image.

    .text

// Stack probe. The compiler calls it before a frame of a page or more, with
// the frame size in %rax; it touches each page of the new frame in order so
// that the stack's guard page is met one page at a time and the stack can
// grow. It moves no stack pointer and keeps every register.
    .globl ___chkstk_ms
    .def ___chkstk_ms; .scl 2; .type 32; .endef
___chkstk_ms:
    pushq %rcx
    pushq %rax
    leaq 24(%rsp), %rcx          // the caller's stack pointer before its call
1:
    cmpq $0x1000, %rax
    jb 2f
    subq $0x1000, %rcx
    orq $0, (%rcx)
    subq $0x1000, %rax
    jmp 1b
2:
    subq %rax, %rcx
    orq $0, (%rcx)
    popq %rax
    popq %rcx
    ret

// Control Flow Guard. Instrumented code calls indirect targets through
// __guard_dispatch_icall_fptr with the target in %rax (and may check one in
// %rcx through __guard_check_icall_fptr). Until the loader installs its own
// routines, which it does on systems that enforce the guard, these plain ones
// keep the image working.
    .globl GuardDispatchUnchecked
    .def GuardDispatchUnchecked; .scl 2; .type 32; .endef
GuardDispatchUnchecked:
    jmp *%rax

    .globl GuardCheckUnchecked
    .def GuardCheckUnchecked; .scl 2; .type 32; .endef
GuardCheckUnchecked:
    ret

// The pointers live in .00cfg, which the linker merges into read-only data:
// only the loader may replace them.
    .section .00cfg,"dr"
    .p2align 3
    .globl __guard_check_icall_fptr
__guard_check_icall_fptr:
    .quad GuardCheckUnchecked
    .globl __guard_dispatch_icall_fptr
__guard_dispatch_icall_fptr:
    .quad GuardDispatchUnchecked

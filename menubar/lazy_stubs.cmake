# Writes the stubs through which a program calls the shared libraries it binds
# on first use (see lazy_libs.cmake): one small function per symbol that PROBE
# (the same program, linked directly against them) takes from LIBS.
#
#   cmake -DPROBE=exe -DLIBS=lib1|lib2|... -DNM=nm -DOBJDUMP=objdump -DOUT=prefix -P lazy_stubs.cmake
#
# Writes prefix.S (the stubs, x86-64) and prefix.cpp (the libraries' names,
# the symbols' names and the slots the stubs jump through).

cmake_policy(VERSION 3.25)

foreach(var PROBE LIBS NM OBJDUMP OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "lazy_stubs.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" LIBS "${LIBS}")

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lazy_stubs.cmake: ${ARGN} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# What the probe takes from shared objects: "name[@version] U" per line.
run(wanted ${NM} -D --undefined-only --format=posix ${PROBE})
string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_]*" wanted "${wanted}")
list(TRANSFORM wanted STRIP)

set(sonames "")
set(names "")
set(owners "")
set(index 0)
foreach(lib IN LISTS LIBS)
  run(headers ${OBJDUMP} -p ${lib})
  if(NOT headers MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "lazy_stubs.cmake: ${lib} has no SONAME")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  run(defined ${NM} -D --defined-only --format=posix ${lib})
  string(PREPEND defined "\n")
  foreach(name IN LISTS wanted)
    if(name IN_LIST names)
      continue()
    endif()
    # "name[@[@]version] type value size": only functions can be stubs.
    if(defined MATCHES "\n${name}(@[^ ]*)? ([A-Za-z]) ")
      set(type "${CMAKE_MATCH_2}")
      if(NOT type MATCHES "^[TtWi]$")
        message(FATAL_ERROR "lazy_stubs.cmake: ${PROBE} uses ${name}, data of ${soname}: "
                            "only functions can be bound on first use")
      endif()
      list(APPEND names ${name})
      list(APPEND owners ${index})
    endif()
  endforeach()
  list(APPEND sonames ${soname})
  math(EXPR index "${index} + 1")
endforeach()

list(LENGTH names count)
set(asm "// Written by menubar/lazy_stubs.cmake; do not edit.
// Each stub jumps through its slot; an empty slot goes to ovrin_lazy_resolve
// with the stub's number in r11, which binds the symbol's library and then
// jumps to the function with the caller's arguments untouched.
    .intel_syntax noprefix
    .text
")
set(cpp "// Written by menubar/lazy_stubs.cmake; do not edit.
#include \"menubar/lazy_libs.h\"

namespace ovrin::app::lazy {

const char* const kLibraries[] = {")
foreach(soname IN LISTS sonames)
  string(APPEND cpp "\"${soname}\", ")
endforeach()
string(APPEND cpp "};
const size_t kLibraryCount = sizeof kLibraries / sizeof kLibraries[0];
const Symbol kSymbols[] = {
")
set(i 0)
foreach(name owner IN ZIP_LISTS names owners)
  math(EXPR offset "${i} * 8")
  string(APPEND asm "
    .globl ${name}
    .hidden ${name}
    .type ${name}, @function
    .p2align 4
${name}:
    endbr64
    mov r11, qword ptr [rip + ovrin_lazy_slots + ${offset}]
    test r11, r11
    jz 1f
    jmp r11
1:  mov r11d, ${i}
    jmp ovrin_lazy_resolve
    .size ${name}, . - ${name}
")
  string(APPEND cpp "    {\"${name}\", ${owner}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(count EQUAL 0)
  string(APPEND cpp "    {nullptr, 0},\n")
endif()
string(APPEND cpp "};
const size_t kSymbolCount = ${count};

}  // namespace ovrin::app::lazy

extern \"C\" {
__attribute__((visibility(\"hidden\"))) void* ovrin_lazy_slots[${count} + 1];
}
")

# The arguments are in rdi, rsi, rdx, rcx, r8, r9 and xmm0-7, and al holds
# the number of vector registers a variadic call uses; all are kept across
# the binding. The stack is aligned to 16 bytes at the call.
string(APPEND asm "
    .p2align 4
    .type ovrin_lazy_resolve, @function
ovrin_lazy_resolve:
    .cfi_startproc
    push rbp
    .cfi_def_cfa_offset 16
    .cfi_offset rbp, -16
    mov rbp, rsp
    .cfi_def_cfa_register rbp
    push rdi
    push rsi
    push rdx
    push rcx
    push r8
    push r9
    push rax
    sub rsp, 136
    movdqu xmmword ptr [rsp], xmm0
    movdqu xmmword ptr [rsp + 16], xmm1
    movdqu xmmword ptr [rsp + 32], xmm2
    movdqu xmmword ptr [rsp + 48], xmm3
    movdqu xmmword ptr [rsp + 64], xmm4
    movdqu xmmword ptr [rsp + 80], xmm5
    movdqu xmmword ptr [rsp + 96], xmm6
    movdqu xmmword ptr [rsp + 112], xmm7
    mov edi, r11d
    call ovrin_lazy_bind
    mov r11, rax
    movdqu xmm0, xmmword ptr [rsp]
    movdqu xmm1, xmmword ptr [rsp + 16]
    movdqu xmm2, xmmword ptr [rsp + 32]
    movdqu xmm3, xmmword ptr [rsp + 48]
    movdqu xmm4, xmmword ptr [rsp + 64]
    movdqu xmm5, xmmword ptr [rsp + 80]
    movdqu xmm6, xmmword ptr [rsp + 96]
    movdqu xmm7, xmmword ptr [rsp + 112]
    add rsp, 136
    pop rax
    pop r9
    pop r8
    pop rcx
    pop rdx
    pop rsi
    pop rdi
    pop rbp
    .cfi_def_cfa rsp, 8
    jmp r11
    .cfi_endproc
    .size ovrin_lazy_resolve, . - ovrin_lazy_resolve

    .section .note.GNU-stack, \"\", @progbits
")

# Written only when changed, so that an unchanged set relinks nothing.
foreach(pair "S;asm" "cpp;cpp")
  list(GET pair 0 ext)
  list(GET pair 1 var)
  set(old "")
  if(EXISTS "${OUT}.${ext}")
    file(READ "${OUT}.${ext}" old)
  endif()
  if(NOT old STREQUAL "${${var}}")
    file(WRITE "${OUT}.${ext}" "${${var}}")
  endif()
endforeach()

// The C side of the .NET declaration check: what each function's result and parameters are, and its calling
// convention, as the compiler of one target sees quorvan.h and Quorvandll.h. DeclarationCheck.exe writes a file
// of static_asserts over these from the assembly's DllImport declarations; the build compiles it for Linux
// x86-64, 32-bit Windows and 64-bit Windows, so that a width the 64-bit registers would hide (an int64 for an
// int32, a pointer for an int) or a wrong calling convention fails the build instead of a caller's stack.
#ifndef QUORVAN_DOTNET_DECLARATION_CHECK_H
#define QUORVAN_DOTNET_DECLARATION_CHECK_H

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Quorvandll.h"
#include "quorvan.h"

namespace dcheck {

enum Kind { kVoid, kInteger, kFloat, kPointer, kRecord };
enum Call { kCdecl, kStdcall };

template <class T, class = void>
struct IsComplete : std::false_type {
};
template <class T>
struct IsComplete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {
};

template <class T>
constexpr Kind KindOf()
{
    if constexpr (std::is_void_v<T>) return kVoid;
    else if constexpr (std::is_pointer_v<T>) return kPointer;
    else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) return kInteger;
    else if constexpr (std::is_floating_point_v<T>) return kFloat;
    else return kRecord;
}

template <class T>
constexpr int BytesOf()
{
    if constexpr (std::is_void_v<T> || !IsComplete<T>::value) return 0;
    else return static_cast<int>(sizeof(T));
}

template <class T>
constexpr bool SignedOf()
{
    if constexpr (std::is_integral_v<T>) return std::is_signed_v<T>;
    else return false;
}

// What a pointer points at; an opaque record (quorvan_sensor) is told from void.
template <class T>
using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
template <class T>
constexpr bool IsOpaque()
{
    return std::is_pointer_v<T> && !std::is_void_v<Pointee<T>> && !IsComplete<Pointee<T>>::value;
}

template <class F>
struct Fn;
template <class R, class... A>
struct Fn<R (*)(A...)> {
    static constexpr Call kCall = kCdecl;
    using Result = R;
    using Args = std::tuple<A...>;
};
#if defined(_WIN32) && !defined(_WIN64)
#define DCHECK_X86 1
template <class R, class... A>
struct Fn<R(__stdcall *)(A...)> {
    static constexpr Call kCall = kStdcall;
    using Result = R;
    using Args = std::tuple<A...>;
};
#else
#define DCHECK_X86 0
#endif

template <class F>
constexpr std::size_t Arity()
{
    return std::tuple_size_v<typename Fn<F>::Args>;
}
template <class F, std::size_t I>
using Arg = std::tuple_element_t<I, typename Fn<F>::Args>;
template <class F>
using Result = typename Fn<F>::Result;
// A parameter past the header's last is void, so that its checks fail with their own messages.
template <class F, std::size_t I, bool = (I < Arity<F>())>
struct ArgAt {
    using type = void;
};
template <class F, std::size_t I>
struct ArgAt<F, I, true> {
    using type = Arg<F, I>;
};
template <class F, std::size_t I>
using ArgOrVoid = typename ArgAt<F, I>::type;

// Bytes the arguments take on the 32-bit stack, each a multiple of 4: the N of a stdcall name's @N.
template <class Args, std::size_t... I>
constexpr int StackBytesOf(std::index_sequence<I...>)
{
    return (0 + ... + ((static_cast<int>(sizeof(std::tuple_element_t<I, Args>)) + 3) / 4 * 4));
}
template <class F>
constexpr int StackBytes()
{
    return StackBytesOf<typename Fn<F>::Args>(std::make_index_sequence<Arity<F>()>());
}

constexpr bool SameText(const char *a, const char *b)
{
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

} // namespace dcheck

#endif

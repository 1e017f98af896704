#pragma once

// Reading the C declaration that names a capsule (the LowLevelCallable
// convention), such as "double (const double *a, intptr_t len_a, ...)", into
// what its result and each parameter hold, so that a compiled function is
// called only through the signature it declares.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace c_declarations {

constexpr bool kLongIsIntptr = sizeof(long) == sizeof(std::intptr_t);
constexpr bool kLongLongIsIntptr = sizeof(long long) == sizeof(std::intptr_t);
constexpr bool kInt64IsIntptr = sizeof(std::int64_t) == sizeof(std::intptr_t);

// What one parameter of a signature holds: coordinates read (const double *),
// values written (double *, which also serves where coordinates are read), a
// length (an integer of intptr_t's width and sign), opaque data (void *), a
// double.
enum class Parameter { Other, Coordinates, Values, Length, UserData, Double };

// What a function returns.
enum class Result { Other, Void, UserData, Double };

struct Declaration {
    Result result;
    std::vector<Parameter> parameters;
};

// Whether a parameter declared as `got` serves where `wanted` is expected.
inline bool fits(Parameter got, Parameter wanted) {
    if (got == Parameter::Other) return false;
    return got == wanted || (wanted == Parameter::Coordinates && got == Parameter::Values);
}

inline bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words and the punctuation ( ) , * of a C declaration, or nothing when
// it holds any other character.
inline std::optional<std::vector<std::string>> declarationTokens(const char* text) {
    std::vector<std::string> tokens;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\v' || *c == '\f') continue;
        if (*c == '(' || *c == ')' || *c == ',' || *c == '*') {
            tokens.emplace_back(1, *c);
        } else if (isIdentifierCharacter(*c)) {
            std::string word;
            while (isIdentifierCharacter(*c)) word += *c++;
            --c;
            tokens.push_back(std::move(word));
        } else {
            return std::nullopt;
        }
    }
    return tokens;
}

inline bool isKeyword(const std::string& word) {
    static const char* const keywords[] = {"const", "volatile", "restrict", "__restrict", "__restrict__",
                                           "void",  "char",     "short",    "int",        "long",
                                           "float", "double",   "signed",   "unsigned"};
    for (const char* keyword : keywords)
        if (word == keyword) return true;
    return false;
}

inline bool isPointerQualifier(const std::string& word) {
    return word == "const" || word == "restrict" || word == "__restrict" || word == "__restrict__";
}

// Whether the words of a type without pointers (its `const` left out) name
// an integer type of intptr_t's width and sign.
inline bool isLengthType(const std::vector<std::string>& words) {
    if (words.size() == 1) {
        const std::string& w = words[0];
        if (w == "intptr_t" || w == "Py_ssize_t" || w == "ssize_t" || w == "Py_intptr_t" || w == "npy_intp")
            return true;
        if (w == "int64_t") return kInt64IsIntptr;
    }
    // long, long long, with `signed` and `int` in any order.
    int longs = 0, ints = 0, signeds = 0;
    for (const std::string& w : words) {
        if (w == "long") ++longs;
        else if (w == "int") ++ints;
        else if (w == "signed") ++signeds;
        else return false;
    }
    if (ints > 1 || signeds > 1) return false;
    return (longs == 1 && kLongIsIntptr) || (longs == 2 && kLongLongIsIntptr);
}

// A parameter declaration (its tokens between commas), named or not.
inline Parameter parameterKind(std::vector<std::string> tokens) {
    // A trailing word after a type is the parameter's name.
    auto namesType = [](const std::string& t) { return t != "*" && t != "const" && !isPointerQualifier(t); };
    if (tokens.size() >= 2 && namesType(tokens.back()) && !isKeyword(tokens.back()) &&
        std::any_of(tokens.begin(), tokens.end() - 1, namesType))
        tokens.pop_back();
    std::vector<std::string> base;
    std::size_t pointers = 0;
    bool constBase = false;
    for (const std::string& t : tokens) {
        if (t == "*") {
            ++pointers;
        } else if (pointers > 0) {
            if (!isPointerQualifier(t)) return Parameter::Other;
        } else if (t == "const") {
            constBase = true;
        } else {
            base.push_back(t);
        }
    }
    if (pointers == 0) {
        if (base.size() == 1 && base[0] == "double") return Parameter::Double;
        return isLengthType(base) ? Parameter::Length : Parameter::Other;
    }
    if (pointers > 1 || base.size() != 1) return Parameter::Other;
    if (base[0] == "double") return constBase ? Parameter::Coordinates : Parameter::Values;
    if (base[0] == "void") return Parameter::UserData;
    return Parameter::Other;
}

// The result type's tokens (before the parameter list).
inline Result resultKind(const std::vector<std::string>& tokens) {
    if (tokens == std::vector<std::string>{"double"}) return Result::Double;
    if (tokens == std::vector<std::string>{"void"}) return Result::Void;
    if (tokens == std::vector<std::string>{"void", "*"}) return Result::UserData;
    return Result::Other;
}

// A function type "R (P, P, ...)", or nothing when the text is none.
inline std::optional<Declaration> parseDeclaration(const char* text) {
    const std::optional<std::vector<std::string>> tokens = declarationTokens(text);
    if (!tokens || tokens->empty() || tokens->back() != ")") return std::nullopt;
    const auto open = std::find(tokens->begin(), tokens->end(), std::string("("));
    if (open == tokens->end() || open == tokens->begin()) return std::nullopt;
    Declaration declaration{resultKind(std::vector<std::string>(tokens->begin(), open)), {}};
    std::vector<std::vector<std::string>> parameters(1);
    for (auto t = open + 1; t + 1 < tokens->end(); ++t) {
        if (*t == "(" || *t == ")") return std::nullopt;
        if (*t == ",") parameters.emplace_back();
        else parameters.back().push_back(*t);
    }
    for (const std::vector<std::string>& parameter : parameters)
        declaration.parameters.push_back(parameterKind(parameter));
    return declaration;
}

// Whether a declaration is of the function type `result (wanted...)`.
inline bool declares(const Declaration& d, Result result, const std::vector<Parameter>& wanted) {
    if (d.result != result || d.parameters.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!fits(d.parameters[i], wanted[i])) return false;
    return true;
}

}  // namespace c_declarations

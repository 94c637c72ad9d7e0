#pragma once
// The error object of the public interface: a code and a text. Errors that come from the core
// carry only codes of the public list; every other core code becomes the general code 1.

#include <memory>
#include <string>

#include "include/lumatrine/export.h"

class QV_EXPORT QVError {
public:
    QVError(std::string description, int code) : _code(code), _errorDescription(std::move(description)) {}

    // A new error with the text and the code exactly as given (no translation).
    static std::shared_ptr<QVError> errorWithDescription(const std::string& description, int code);
    // The public code for a core code: codes of the public ranges pass, every other becomes 1.
    static int translateErrorCode(int code);

    int code() const { return _code; }
    void setCode(int code) { _code = code; }
    const std::string& errorDescription() const { return _errorDescription; }
    void setErrorDescription(const std::string& description) { _errorDescription = description; }

private:
    int _code;
    std::string _errorDescription;
};

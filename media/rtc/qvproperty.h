#pragma once
// Declares a plain property: a private field `name_` with `name()` and `setName(value)`.
#define QV_PROPERTY(Type, name, Setter, initial)          \
public:                                                   \
    const Type& name() const { return name##_; }          \
    void Setter(Type value) { name##_ = std::move(value); } \
                                                          \
private:                                                  \
    Type name##_ = initial;

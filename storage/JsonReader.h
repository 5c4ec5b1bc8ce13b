// JsonReader: a JSON text read into the variants QJsonDocument::fromJson(text).toVariant()
// gives, in one pass and without recursion; a text that would nest or cost more than its limits
// is refused before anything of it is made. Any thread.
#pragma once

#include <QByteArray>
#include <QVariant>
#include <QtGlobal>

#include <functional>

namespace JsonReader {

struct Limits
{
    // The most arrays and objects open at once.
    int depth = 0;
    // The most values (array items, object members and the text's own value).
    qint64 values = 0;
    // The most heap bytes the parsed value and its reading may take, as priced from the text.
    qint64 bytes = 0;
};

// The value of the text as Qt's reader gives it: maps, lists, texts (lone surrogates that
// escapes name and raw control characters kept), integers as 64-bit integers, as are numbers
// written with a fraction or an exponent whose value is an integer of 64 bits, other numbers as
// doubles, booleans and null. Invalid where Qt's reader refuses the text, and where the text
// would open more containers at once, or hold more values or bytes parsed, than the limits
// allow. Unlike Qt's reader it nests as deep as the limits say, and a text that is one value
// other than an array or object (blanks around it) is read as that value.
// With take, each item of a top-level list goes to take as soon as it is read instead of into
// the list, which is then empty; false from take stops the reading (an invalid value then).
QVariant read(const QByteArray &text, const Limits &limits,
              const std::function<bool(QVariant &&)> &take = {});
// The same for a text given up: where nobody else holds it, the part already read is given back
// to the system as the reading goes, so that a large text and its value are not held whole
// together.
QVariant read(QByteArray &&text, const Limits &limits,
              const std::function<bool(QVariant &&)> &take = {});

} // namespace JsonReader

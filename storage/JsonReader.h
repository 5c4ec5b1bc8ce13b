// JsonReader: a JSON text read into the variants QJsonValue::toVariant gives, as the text is
// read and without recursion; a text that would nest or cost more than its limits is refused
// before it is parsed. Any thread.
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
    // The most heap bytes the parsed value and its reading may take.
    qint64 bytes = 0;
};

// The value of the text: maps, lists, texts, 64-bit integers (a wider one as a double),
// doubles, booleans and null. Invalid when the text is no JSON value, or would open more
// containers at once, or hold more values or bytes parsed, than the limits allow.
// With take, each item of a top-level list goes to take as soon as it is read instead of into
// the list, which is then empty; false from take stops the reading (an invalid value then). A
// text that only Qt's reader takes comes whole, after take may have seen some of its items.
QVariant read(const QByteArray &text, const Limits &limits,
              const std::function<bool(QVariant &&)> &take = {});

} // namespace JsonReader

#pragma once

#include <QVariant>

// The engine result object that most peer engine operations answer: a code (0 success)
// and a value whose form depends on the operation (a dictionary, a list of dictionaries,
// a text or a number). A default record stands for "no result object": code 0, no value.
struct KVPPCResult
{
    qint32 result = 0;
    QVariant value;
};

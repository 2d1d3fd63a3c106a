#pragma once

#include <QString>

// Code-to-text tables: result codes of the kit, transfer tasks and recent-activity records.
class KVEnumFile
{
public:
    // Localisation key of a recent-activity record type; "error" for an unknown type.
    static QString dmNasRecordKeyWithType(qint64 type);
    // Message (or localisation key) of a transfer task's result code.
    static QString kv_taskResponseCode(qint64 code);
    // The user-facing message of a result code, from the device manager's error table in
    // the interface language; "" for -100000. For the listener codes (91002, 10100, 10285,
    // 15000, 30005-30008, 101300, 101301) the device manager's listener is told of the code
    // and the fallback text is returned.
    static QString kv_errMsgFromErrCode(qint64 code);
    // The same without ever telling the listener; the listener codes use the table too.
    static QString kv_errMsgFromErrCodeWithoutCallDelegate(qint64 code);
};

// The development server's request table: for each path its method, body kind, members and
// handler. The dispatcher makes a route's checks once, in one order, before its handler runs.
// Server thread, with the state's mutex held.
#pragma once

#include "DevRequest.h"

using DevHandler = DevHttpResponse (*)(DevRequest &);

enum class DevBody {
    None,             // nothing read
    Json,             // a JSON object whose members the route lists
    Multipart,        // multipart/form-data; the handler reads the parts
    SessionMultipart, // multipart/form-data whose first part is the session part the route lists
};

struct DevRoute
{
    const char *path; // a trailing '*' matches any rest
    const char *method;
    DevBody body;
    bool session; // a known "session_id" member is required (checked before the members)
    QList<DevMember> members;
    DevHandler handler;
};

class DevRoutes
{
public:
    static const QList<DevRoute> &table();
    // The route's checks, in order: path (404), method (405), body (400), session (401),
    // members (400); then its handler.
    static DevHttpResponse dispatch(DevRequest &request);
};

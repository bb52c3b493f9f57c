/*
 * Gives each audit trail type a constant table of its fields, which code holding only the schema
 * can walk without knowing the type; a member left out of its table is absent from that schema.
 */
#include "korvan-logic/web/Dtos.h"

#include "web/DtoFields.h"

// The audit trail's pages and exports.
namespace korvan::web {

// The schema holds the language alone: the time, user and page fields of ReportFilter are not part
// of it.
const dto::Schema& ReportExportFilter::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ReportExportFilter, language),
    };
    // Static because the caller gets a reference that outlives the call; constexpr, so it is built
    // at compile time and concurrent first calls have nothing to initialise.
    static constexpr dto::Schema schema{"ReportExportFilter", fields};
    return schema;
}

const dto::Schema& ReportFilter::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ReportFilter, language),
        FIELD(ReportFilter, fromTime),
        FIELD(ReportFilter, toTime),
        FIELD(ReportFilter, categories),
        FIELD(ReportFilter, firstName),
        FIELD(ReportFilter, lastName),
        FIELD(ReportFilter, uniqueUserName),
        FIELD(ReportFilter, userTypes),
        FIELD(ReportFilter, limit),
        FIELD(ReportFilter, offset),
    };
    static constexpr dto::Schema schema{"ReportFilter", fields};
    return schema;
}

// The filter's plural categories and userTypes stand here as the single category and userType of
// one row.
const dto::Schema& ReportEntry::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ReportEntry, id),
        FIELD(ReportEntry, time),
        FIELD(ReportEntry, localtime),
        FIELD(ReportEntry, timezone),
        FIELD(ReportEntry, category),
        FIELD(ReportEntry, userFirstName),
        FIELD(ReportEntry, userLastName),
        FIELD(ReportEntry, uniqueUserName),
        FIELD(ReportEntry, userType),
        FIELD(ReportEntry, message),
        FIELD(ReportEntry, parameterType),
        FIELD(ReportEntry, stringParameter),
    };
    static constexpr dto::Schema schema{"ReportEntry", fields};
    return schema;
}

// Entries is the sole field, so the schema offers no total beside the rows.
const dto::Schema& ReportEntries::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ReportEntries, entries),
    };
    static constexpr dto::Schema schema{"ReportEntries", fields};
    return schema;
}

}  // namespace korvan::web

/*
 * Serves an archived sampling result as a QR code image over one GET route. The handler looks the
 * result up by its index, exports it as XML text, encodes that text as a QR code and draws the
 * code as SVG. The endpoint table at the end ties the handler to its path, its typed parameter and
 * the two user types that may call it.
 */
#include <string>

#include <qrcodegen.hpp>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/sampling/ISamplingArchive.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/settings/Settings.h"
#include "web/endpoints/Endpoints.h"
#include "web/endpoints/ServiceEndpointSupport.h"

namespace korvan::web {
namespace {

// Blank modules on each side of the code; the QR standard asks for four so that scanners can find
// the edge.
constexpr int kQuietBorder = 4;

// The code as an SVG document: white background, one path of unit squares.
std::string RenderSvg(const qrcodegen::QrCode& code)
{
    const int size = code.getSize();
    // One SVG unit is one module, so the image scales without loss. A 21-module code gives 21 + 2
    // * 4 = 29 units a side.
    const std::string side = std::to_string(size + 2 * kQuietBorder);
    std::string svg;
    svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 " + side + " " + side +
           "\" stroke=\"none\">\n";
    svg += "\t<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>\n";
    svg += "\t<path d=\"";
    bool first = true;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Light modules are skipped, as the white rectangle already shows them.
            if (!code.getModule(x, y)) {
                continue;
            }
            if (!first) {
                svg += ' ';
            }
            first = false;
            svg += 'M';
            // Shifted by the border: module (0, 0) becomes "M4,4h1v1h-1z", the square from 4,4 to
            // 5,5.
            svg += std::to_string(x + kQuietBorder);
            svg += ',';
            svg += std::to_string(y + kQuietBorder);
            svg += "h1v1h-1z";
        }
    }
    svg += "\" fill=\"#000000\"/>\n";
    svg += "</svg>\n";
    return svg;
}

OutgoingResponsePtr GetQRCodeSvg(core::AppComponents* components, const Request& request)
{
    const auto archive = components->GetSamplingArchive();
    const auto index = request.ParamUInt64("index");
    // No archive and no such result both end as nullopt, so both get the same 400.
    const auto summary = archive ? archive->GetSampling(static_cast<std::size_t>(index)) : std::nullopt;
    if (!summary) {
        return Response::Text(400, "ErrMsg:Invalid index");
    }
    const std::string xml = ExportSamplingSummaryToXmlString(*summary, *components->GetSettings());
    // Too long even for the largest version: the encoder throws, and the
    // hand-off answers 500 with its text.
    const auto code = qrcodegen::QrCode::encodeText(xml.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    return Response::File(RenderSvg(code), "image/svg+xml");
}

}  // namespace

// The QR code of an archived run, for the administrators and service engineers.
EndpointList MeasurementArchiveEndpoints(const RouteContext& /*context*/)
{
    EndpointList rows;
    Endpoint qr;
    qr.method = Method::kGet;
    qr.path = "/api/measurement-archive/qr-code/{index}";
    qr.name = "GetQRCodeSvg";
    // The name has to match the placeholder in the path and the name the handler passes to
    // ParamUInt64.
    qr.params = {{"index", ParamKind::kPath, ParamType::kUInt64}};
    qr.check = Check::kDeviceAndUserType;
    qr.userTypes = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
    qr.doc.summary = "Get archived measurement result as SVG.";
    qr.doc.description =
        "The index is the id of a sampling result's audit-trail entry (/api/report/filter). An index that names no "
        "entry, or an entry that is no sampling result, answers 400 \"ErrMsg:Invalid index\".";
    qr.doc.responses = {{200, "image/svg+xml", "String"},
                        {400, "text/plain", "String"},
                        {401, "text/plain", "String"},
                        {503, "text/plain", "String"}};
    qr.work = GetQRCodeSvg;
    rows.push_back(std::move(qr));
    return rows;
}

}  // namespace korvan::web

/*
 * Builds the console's HTML pages, its SVG charts and the CSV export as strings from data handed
 * in; it reads no store and keeps no state. A page function composes tables, forms or charts,
 * wraps them in Section and hands them to Page, which adds the head, the navigation and the
 * sign-out form; SignInPage stands outside that frame. Values are escaped where they enter the
 * markup, in Cell, Input, Section's title and the charts, whereas fragments already built are
 * joined as they are. Escape a value once: a second pass would show the entities on screen.
 */
#include "ConsolePagesUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The functions below name these classes in their markup. The chart bars take their colour only
// from the svg rules, so a bar whose class is missing here is drawn in SVG's default black.
const char ConsoleCss[] =
    R"css(body{font-family:"WenQuanYi Micro Hei","Microsoft YaHei",sans-serif;margin:0;background:#f4f5f7;color:#222}
header{background:#24446b;color:#fff;display:flex;align-items:center;padding:0 16px}
header h1{font-size:18px;margin:10px 24px 10px 0}
nav a{color:#dfe8f3;text-decoration:none;margin-right:18px;padding:12px 0;display:inline-block}
nav a.active{color:#fff;border-bottom:3px solid #fff}
header form{margin-left:auto}
main{padding:16px 24px}
section{background:#fff;border:1px solid #d9dde3;border-radius:4px;margin-bottom:16px;padding:8px 16px}
h2{font-size:16px;margin:8px 0}
table{border-collapse:collapse;width:100%;font-size:14px}
th,td{border-bottom:1px solid #e3e6ea;padding:5px 8px;text-align:left;vertical-align:top}
th{background:#eef1f5}
.ok{color:#17792b}.bad{color:#b3261e;font-weight:bold}.muted{color:#777}
form.filter label{margin-right:12px}
form.filter input,form.filter select{margin-left:4px}
.pager{margin:10px 0}.pager a{margin-right:12px}
.signin{max-width:340px;margin:80px auto;background:#fff;border:1px solid #d9dde3;border-radius:4px;padding:20px 28px}
.signin input[type=password]{width:100%;box-sizing:border-box;margin:8px 0 14px;padding:6px}
.message{color:#b3261e;margin:8px 0}
svg text{font-size:11px;fill:#333}
svg .made{fill:#2e8b57}svg .failed{fill:#c0392b}svg .p50{fill:#4a78b5}svg .p99{fill:#e08a1e}svg .axis{stroke:#999}
footer{color:#777;font-size:12px;padding:0 24px 16px}
)css";

const char ConsoleIconSvg[] =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect x="2" y="4" width="12" height="9" rx="1.5" fill="#24446b"/><rect x="4" y="6" width="5" height="1.5" fill="#fff"/><circle cx="11.5" cy="10.5" r="1.3" fill="#fff"/></svg>)svg";

namespace {

// Fixed decimals, never an exponent, which keeps the chart coordinates plain; a text too long for
// the buffer is cut, not overrun.
std::string Number(double value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Seconds(double seconds)
{
    return Number(seconds, 3) + " s";
}

// The text goes in as markup, so a caller with plain text escapes it first, as Cell does. A null
// class leaves the attribute out.
std::string Tag(const char* name, const std::string& text, const char* cls = nullptr)
{
    return std::string("<") + name + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + text + "</" +
           name + ">";
}

// Takes plain text only: markup passed in would appear as literal tags.
std::string Cell(const std::string& text, const char* cls = nullptr)
{
    return Tag("td", HtmlEscaped(text), cls);
}

// Leaves the body element open; Page and SignInPage each close it.
std::string Head(const std::string& title)
{
    return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" +
           HtmlEscaped(title) +
           " - lockgate</title><link rel=\"stylesheet\" href=\"/console.css\">"
           "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\"></head><body>";
}

struct TNavItem {
    const char* Path;
    const char* Title;
};
// Page marks an entry as active only if the frame's path equals its Path exactly, so a path with a
// query string would mark none.
constexpr TNavItem kNav[] = {
    {"/status", "状态"}, {"/operations", "卡操作"}, {"/records", "发卡记录"}, {"/graphs", "图表"}};

std::string Page(const std::string& title, const std::string& body, const TPageFrame& frame)
{
    std::string out = Head(title) + "<header><h1>lockgate 门锁接口</h1><nav>";
    for (const TNavItem& item : kNav)
        out += std::string("<a href=\"") + item.Path + "\"" +
               (frame.Path == item.Path ? " class=\"active\"" : "") + ">" + item.Title + "</a>";
    // Signing out is a POST that carries the frame's token in a hidden field, so a plain link
    // cannot replace this form.
    out += "</nav><form method=\"post\" action=\"/signout\"><input type=\"hidden\" name=\"csrf\" value=\"" +
           HtmlEscaped(frame.Token) +
           "\"><button type=\"submit\" id=\"signout\">退出</button></form></header><main>";
    return out + body + "</main></body></html>\n";
}

// The title is escaped but the body and the id are not: the body is markup already built, the id a
// literal.
std::string Section(const std::string& title, const std::string& body, const char* id = nullptr)
{
    return std::string("<section") + (id ? std::string(" id=\"") + id + "\"" : "") + "><h2>" +
           HtmlEscaped(title) + "</h2>" + body + "</section>";
}

std::string Outcome(const TCardOperation& operation)
{
    return Cell(CardOutcomeText(operation.Outcome), operation.Succeeded() ? "ok" : "bad");
}

// The switch has no default, so a compiler that checks enum switches can point out a new kind
// without a text; the empty text is for a value outside the enum.
std::string KindText(TCardOperationKind kind)
{
    switch (kind) {
    case TCardOperationKind::New:
        return "新卡";
    case TCardOperationKind::Copy:
        return "复制卡";
    case TCardOperationKind::Read:
        return "读卡";
    case TCardOperationKind::Erase:
        return "注销";
    }
    return "";
}

std::string FrontEndText(const std::string& frontEnd)
{
    if (frontEnd == "xml")
        return "XML (TCP)";
    if (frontEnd == "https")
        return "HTTPS";
    if (frontEnd == "fias")
        return "FIAS";
    // An operation without a front end is shown as coming from the record store; a name not listed
    // above is shown as it stands.
    return frontEnd.empty() ? "记录库" : frontEnd;
}

// Gives plain text, not markup: EncodersTable passes it through Cell, which escapes the room.
std::string OperationText(const std::optional<TCardOperation>& operation)
{
    if (!operation)
        return "—";
    return TimeText(operation->Time) + " " + KindText(operation->Kind) +
           (operation->Room.empty() ? "" : " 房间 " + operation->Room) + " " +
           CardOutcomeText(operation->Outcome);
}

std::string EncodersTable(const TStatusView& view)
{
    std::string rows = "<table id=\"encoders\"><tr><th>发卡器</th><th>端口</th><th>状态</th><th>上次操作</th>"
                       "<th>上次失败</th><th>失败原因</th></tr>";
    // The reason belongs to LastFailure, not to Last, so a row can show a success as the last
    // operation next to the reason of an older failure.
    for (const auto& encoder : view.Encoders) {
        rows += "<tr>" + Cell(encoder.Name) + Cell(encoder.Port.empty() ? "—" : encoder.Port) +
                Cell(encoder.Busy > 0 ? "忙" : "空闲") + Cell(OperationText(encoder.Last)) +
                Cell(OperationText(encoder.LastFailure)) +
                Cell(encoder.LastFailure ? encoder.LastFailure->Reason : "—",
                     encoder.LastFailure ? "bad" : nullptr) +
                "</tr>";
    }
    return rows + "</table>";
}

std::string StoreTable(const TStatusView& view)
{
    return "<table id=\"store\"><tr><th>记录库</th><td>" + HtmlEscaped(view.StoreDescription) +
           "</td></tr><tr><th>连接</th>" +
           (view.StoreAnswering ? Cell("正常", "ok") : Cell("无法连接: " + view.StoreReason, "bad")) +
           "</tr><tr><th>待写入的记录 (spool)</th>" + Cell(std::to_string(view.SpoolEntries)) +
           "</tr></table>";
}

std::string FrontEndsTable(const TStatusView& view)
{
    std::string rows = "<table id=\"frontends\"><tr><th>前端</th><th>端口</th><th>状态</th><th>连接数</th>"
                       "<th>最近一小时拒绝的连接</th></tr>";
    // On is tested before Accepting, so a front end that is not set up appears muted and not as a
    // failure.
    for (const TFrontEndStatus& f : view.FrontEnds)
        rows += "<tr>" + Cell(f.Name) + Cell(f.Port > 0 ? std::to_string(f.Port) : "—") +
                (!f.On         ? Cell("未启用", "muted")
                 : f.Accepting ? Cell("运行中", "ok")
                               : Cell("未运行", "bad")) +
                Cell(std::to_string(f.Open)) + Cell(std::to_string(f.RefusedLastHour)) + "</tr>";
    return rows + "</table>";
}

// Cuts the seconds off: 93784 is 1 day, 26 % 24 = 2 hours and 1563 % 60 = 3 minutes, and the last
// 4 seconds are dropped.
std::string Duration(long long seconds)
{
    return std::to_string(seconds / 86400) + " 天 " + std::to_string(seconds / 3600 % 24) + " 小时 " +
           std::to_string(seconds / 60 % 60) + " 分";
}

// Links to the pages before and after, with the filters kept.
std::string Pager(const std::string& path, const std::string& query, std::size_t page, std::size_t total,
                  std::size_t pageSize)
{
    // Rounds up: 101 rows at 50 a page give 150 / 50 = 3 pages. No rows still count as one page,
    // so the text reads 1 / 1. The page size must be above zero, as it divides.
    const std::size_t pages = std::max<std::size_t>(1, (total + pageSize - 1) / pageSize);
    std::string out = "<div class=\"pager\">共 " + std::to_string(total) + " 条，第 " + std::to_string(page) +
                      " / " + std::to_string(pages) + " 页 ";
    // The query must be empty or end in "&", as QueryPart leaves it, since "page=" is joined
    // straight on: "room=12&" becomes "?room=12&page=2". Escaping writes the "&" as an entity,
    // which the browser turns back when it reads the link.
    const auto link = [&](std::size_t to, const char* text, const char* id) {
        out += "<a id=\"" + std::string(id) + "\" href=\"" +
               HtmlEscaped(path + "?" + query + "page=" + std::to_string(to)) + "\">" + text + "</a>";
    };
    // Pages count from 1. A page past the end gets no next link but keeps the previous one, which
    // leads to the number just before it.
    if (page > 1)
        link(page - 1, "上一页", "previous");
    if (page < pages)
        link(page + 1, "下一页", "next");
    return out + "</div>";
}

// An empty filter adds nothing, so the parts can be joined in a row; each one present brings its
// own closing "&".
std::string QueryPart(const char* name, const std::string& value)
{
    return value.empty() ? std::string() : std::string(name) + "=" + UrlEncoded(value) + "&";
}

// Puts what the user typed back into the form, escaped because it stands inside a quoted
// attribute.
std::string Input(const char* label, const char* name, const char* type, const std::string& value)
{
    return std::string("<label>") + label + "<input type=\"" + type + "\" name=\"" + name +
           "\" id=\"filter-" + name + "\" value=\"" + HtmlEscaped(value) + "\"></label>";
}

std::string OutcomeSelect(const std::string& chosen)
{
    std::string out =
        "<label>结果<select name=\"outcome\" id=\"filter-outcome\"><option value=\"\">全部</option>";
    // With no choice made, none of these is marked and the browser shows the first entry, the one
    // for all outcomes.
    const auto option = [&](const std::string& value, const std::string& text) {
        out += "<option value=\"" + HtmlEscaped(value) + "\"" + (chosen == value ? " selected" : "") + ">" +
               HtmlEscaped(text) + "</option>";
    };
    // This value is no outcome's label but stands for all failures together. The kinds below are
    // listed by hand, so a new one must be added here to be offered.
    option("failed", "全部失败");
    for (TCardOutcomeKind kind :
         {TCardOutcomeKind::Written, TCardOutcomeKind::Refused, TCardOutcomeKind::EncoderBusy,
          TCardOutcomeKind::RoomBusy, TCardOutcomeKind::EncoderFailed, TCardOutcomeKind::StoreUnreadable,
          TCardOutcomeKind::WrittenNotRecorded})
        option(CardOutcomeLabel(kind), CardOutcomeText(kind));
    return out + "</select></label>";
}

std::string Problem(const std::string& problem)
{
    return problem.empty() ? std::string() : "<p class=\"message\">" + HtmlEscaped(problem) + "</p>";
}

// An SVG chart of the cards of each hour: made and failed side by side.
std::string HoursChart(const std::vector<TCardJournal::THour>& hours)
{
    constexpr int width = 760, height = 220, left = 36, bottom = 30, top = 10;
    // Starting at 1 keeps the scale below from dividing by zero when no card was made or failed.
    long most = 1;
    for (const auto& hour : hours)
        most = std::max({most, hour.Made, hour.Failed});
    // With 24 hours each slot is 724 / 24, about 30.2 pixels wide; an empty list counts as one
    // slot, to avoid dividing by zero.
    const double slot =
        static_cast<double>(width - left) / static_cast<double>(std::max<std::size_t>(1, hours.size()));
    // The bars have 220 - 30 - 10 = 180 pixels of height, and the largest count fills them.
    const double scale = static_cast<double>(height - bottom - top) / static_cast<double>(most);
    std::string svg = "<svg id=\"chart-hours\" width=\"" + std::to_string(width) + "\" height=\"" +
                      std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                      std::to_string(height) + "\" role=\"img\" aria-label=\"每小时发卡数\">";
    svg += "<line class=\"axis\" x1=\"" + std::to_string(left) + "\" y1=\"" +
           std::to_string(height - bottom) + "\" x2=\"" + std::to_string(width) + "\" y2=\"" +
           std::to_string(height - bottom) + "\"/>";
    svg += "<text x=\"2\" y=\"" + std::to_string(top + 8) + "\">" + std::to_string(most) + "</text>";
    for (std::size_t i = 0; i < hours.size(); ++i) {
        const double x = left + slot * static_cast<double>(i);
        // Takes hour and minute from a text of the form yyyy-mm-dd hh:mm:ss. Start must not be
        // zero: TimeText would then give a dash of three bytes, and substr throws when the offset
        // lies past the end.
        const std::string label = TimeText(hours[i].Start).substr(11, 5);
        for (int part = 0; part < 2; ++part) {
            const long count = part == 0 ? hours[i].Made : hours[i].Failed;
            // SVG's y grows downwards, so a bar starts at the axis less its height: with a highest
            // count of 4, a count of 2 is 90 pixels high and starts at 190 - 90 = 100. The two
            // bars share the slot less 2 pixels on each side.
            const double h = static_cast<double>(count) * scale;
            svg += std::string("<rect class=\"") + (part == 0 ? "made" : "failed") + "\" data-count=\"" +
                   std::to_string(count) + "\" x=\"" + Number(x + 2 + part * (slot - 4) / 2, 1) + "\" y=\"" +
                   Number(height - bottom - h, 1) + "\" width=\"" + Number((slot - 4) / 2, 1) +
                   "\" height=\"" + Number(h, 1) + "\"><title>" + HtmlEscaped(label) +
                   (part == 0 ? " 成功 " : " 失败 ") + std::to_string(count) + "</title></rect>";
        }
        // A time under every third slot, eight for 24 hours, as the texts would run into each
        // other under each one.
        if (i % 3 == 0)
            svg += "<text x=\"" + Number(x, 1) + "\" y=\"" + std::to_string(height - 10) + "\">" +
                   HtmlEscaped(label) + "</text>";
    }
    return svg + "</svg><p><span class=\"ok\">■ 成功</span> <span class=\"bad\">■ 失败</span></p>";
}

// Horizontal bars, one row per label, each with its value written beside it.
struct TBar {
    std::string Label;
    double Value;
    // Written into the markup unescaped, so it must be a literal, and one with a fill in
    // ConsoleCss.
    const char* Class;
    std::string Text;
};

std::string BarsChart(const char* id, const std::vector<TBar>& bars)
{
    // The note carries the chart's id, so the element can be found under it with or without data.
    if (bars.empty())
        return "<p class=\"muted\" id=\"" + std::string(id) + "\">没有数据</p>";
    constexpr int width = 760, row = 22, labelWidth = 380, textWidth = 90;
    double most = 0;
    for (const TBar& bar : bars)
        most = std::max(most, bar.Value);
    // The longest bar gets 760 - 380 - 90 = 290 pixels, and a value a tenth of it 29. If all
    // values are zero the scale is zero too, instead of a division by zero.
    const double scale = most > 0 ? (width - labelWidth - textWidth) / most : 0;
    const int height = row * static_cast<int>(bars.size()) + 4;
    std::string svg = "<svg id=\"" + std::string(id) + "\" width=\"" + std::to_string(width) +
                      "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) +
                      " " + std::to_string(height) + "\">";
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const int y = static_cast<int>(i) * row;
        // A value above zero gets at least one pixel: 1 beside 1000 would be 0.29 wide and look
        // like nothing. Zero itself stays without a bar.
        const double w = std::max(bars[i].Value > 0 ? 1.0 : 0.0, bars[i].Value * scale);
        svg += "<text x=\"0\" y=\"" + std::to_string(y + 15) + "\">" + HtmlEscaped(bars[i].Label) + "</text>";
        svg += std::string("<rect class=\"") + bars[i].Class + "\" x=\"" + std::to_string(labelWidth) +
               "\" y=\"" + std::to_string(y + 4) + "\" width=\"" + Number(w, 1) + "\" height=\"" +
               std::to_string(row - 8) + "\"><title>" + HtmlEscaped(bars[i].Text) + "</title></rect>";
        // The text starts 6 pixels after its bar; the width kept back for it in the scale leaves
        // room even after the longest one.
        svg += "<text x=\"" + Number(labelWidth + w + 6, 1) + "\" y=\"" + std::to_string(y + 15) + "\">" +
               HtmlEscaped(bars[i].Text) + "</text>";
    }
    return svg + "</svg>";
}

// A label short enough for its row of a chart, never cut inside a character.
std::string Shortened(const std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a limit of
    // 60 and a character in bytes 59 to 61, byte 60 is one, so the cut moves to 59 and the whole
    // character goes. The ellipsis comes on top of the limit.
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "…";
}

} // namespace

// Escapes both kinds of quotes as well, so the result fits in an attribute as in text. Bytes above
// ASCII pass unchanged, which keeps UTF-8 whole.
std::string HtmlEscaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string UrlEncoded(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // As a signed char a byte above 0x7F would be negative, and the shift below would index
        // before the digits. Each byte is encoded by itself, so "房" becomes %E6%88%BF, and a space
        // becomes %20, not a plus.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

std::string CsvField(std::string_view text)
{
    std::string value(text);
    // A spreadsheet takes a cell that starts with one of these as a formula or strips it; the
    // apostrophe makes it text. It applies to numbers too, so -5 becomes '-5. It goes in before
    // the quoting, so that it ends up inside the quotes: =A,1 becomes "'=A,1".
    if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@' ||
                           value[0] == '\t' || value[0] == '\r'))
        value.insert(value.begin(), '\'');
    if (value.find_first_of(",\"\r\n") == std::string::npos)
        return value;
    std::string quoted = "\"";
    // Inside a quoted field a double quote is written twice, or a reader would end the field
    // there.
    for (const char c : value)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A zero date stands for a time not set. The dash goes into the CSV as well as the pages.
std::string TimeText(TDateTime t)
{
    return t.Value == 0.0 ? std::string("—") : DateTimeToStr(t);
}

std::string IssueRecordsCsv(const std::vector<TDoorlockRecordManager::TIssueRecordRow>& rows)
{
    // The text opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding of the Chinese names. The column names must stay in the order of the fields array
    // below.
    std::string out =
        "\xEF\xBB\xBFId,RegisterId,CardNo,RoomNo,CardType,LastCheckInTime,CheckInTime,CheckOutTime,"
        "IsCopy,GuestName,OpratingTime\r\n";
    for (const auto& r : rows) {
        const std::string fields[] = {std::to_string(r.Id),
                                      r.RegisterId,
                                      r.CardNo,
                                      r.RoomNo,
                                      std::to_string(r.CardType),
                                      TimeText(r.LastCheckInTime),
                                      TimeText(r.CheckInTime),
                                      TimeText(r.CheckOutTime),
                                      r.IsCopy ? "1" : "0",
                                      r.GuestName,
                                      TimeText(r.OpratingTime)};
        std::string line;
        // An empty line marks the first field. This holds because the first field is the number
        // Id, never empty; with a column first that can be empty, a comma would be lost and the
        // row would shift.
        for (const std::string& field : fields)
            line += (line.empty() ? "" : ",") + CsvField(field);
        out += line + "\r\n";
    }
    return out;
}

// Needs no frame, as there is no session yet: the page has neither navigation nor a token. An
// empty message leaves its paragraph out.
std::string SignInPage(const std::string& message)
{
    return Head("登录") +
           "<form class=\"signin\" method=\"post\" action=\"/signin\"><h2>请输入管理员密码</h2>"
           "<label for=\"password\">密码：</label><input type=\"password\" id=\"password\" name=\"password\" "
           "autocomplete=\"current-password\" autofocus>" +
           (message.empty() ? std::string()
                            : "<p class=\"message\" id=\"message\">" + HtmlEscaped(message) + "</p>") +
           "<button type=\"submit\" id=\"signin\">确定</button></form></body></html>\n";
}

std::string StatusPage(const TStatusView& view, const TPageFrame& frame)
{
    std::string problems;
    // Tag does not escape, so each problem is escaped here before it becomes a list item.
    for (const std::string& problem : view.Problems)
        problems += Tag("li", HtmlEscaped(problem));
    const std::string body =
        Section("发卡器", EncodersTable(view)) + Section("发卡记录库", StoreTable(view)) +
        Section("前端", FrontEndsTable(view)) +
        Section("启动问题", view.Problems.empty() ? "<p class=\"ok\" id=\"problems\">没有</p>"
                                                  : "<ul id=\"problems\">" + problems + "</ul>") +
        "<footer>lockgate " + HtmlEscaped(view.Version) + "，已运行 " + Duration(view.UptimeSeconds) +
        "</footer>";
    return Page("状态", body, frame);
}

std::string OperationsPage(const TCardJournal::TPage& rows, const TOperationsQuery& query,
                           std::size_t pageSize, const TPageFrame& frame)
{
    // A GET form puts the filters in the address, where the pager's links carry them on. It has no
    // field for the page, so a new search drops the old page number.
    std::string body = "<form class=\"filter\" method=\"get\" action=\"/operations\">" +
                       Input("房间", "room", "text", query.Room) + OutcomeSelect(query.Outcome) +
                       Input("从", "from", "datetime-local", query.From) +
                       Input("到", "to", "datetime-local", query.To) +
                       "<button type=\"submit\" id=\"filter\">查询</button></form>" + Problem(query.Problem);
    body += "<table id=\"operations\"><tr><th>时间</th><th>前端</th><th>发卡器</th><th>房间</th><th>操作</th>"
            "<th>结果</th><th>原因</th><th>卡号</th><th>用时</th></tr>";
    // A card number of zero and a time that was not measured leave their cells blank, instead of
    // showing 0 or "0.000 s". The duration counts microseconds, so 1500000 shows as "1.500 s".
    for (const TCardOperation& o : rows.Rows)
        body += "<tr>" + Cell(TimeText(o.Time)) + Cell(FrontEndText(o.FrontEnd)) + Cell(o.Encoder) +
                Cell(o.Room) + Cell(KindText(o.Kind)) + Outcome(o) + Cell(o.Reason) +
                Cell(o.CardNo ? std::to_string(o.CardNo) : "") +
                Cell(o.Measured ? Seconds(static_cast<double>(o.Duration.count()) / 1e6) : "") + "</tr>";
    body += "</table>";
    const std::string kept = QueryPart("room", query.Room) + QueryPart("outcome", query.Outcome) +
                             QueryPart("from", query.From) + QueryPart("to", query.To);
    body += Pager("/operations", kept, query.Page, rows.Total, pageSize);
    return Page("卡操作", Section("最近的卡操作", body), frame);
}

std::string RecordsPage(const TDoorlockRecordManager::TIssueRecordPage& rows, const TRecordsQuery& query,
                        std::size_t pageSize, const std::string& error, const TPageFrame& frame)
{
    // Built before the form because the CSV link needs it too; that link gets the filters but no
    // page number.
    const std::string kept =
        QueryPart("room", query.Room) + QueryPart("from", query.From) + QueryPart("to", query.To);
    std::string body = "<form class=\"filter\" method=\"get\" action=\"/records\">" +
                       Input("房间", "room", "text", query.Room) + Input("从", "from", "date", query.From) +
                       Input("到", "to", "date", query.To) +
                       "<button type=\"submit\" id=\"filter\">查询</button> <a id=\"csv\" href=\"" +
                       HtmlEscaped("/records.csv?" + kept) + "\">导出 CSV</a></form>" +
                       Problem(query.Problem);
    // When the store cannot be read the form stays, with the filters filled in for another try,
    // but the table and pager are left out, as an empty table would look like no records.
    if (!error.empty())
        return Page("发卡记录", Section("发卡记录", body + Problem("记录库无法读取: " + error)), frame);
    body +=
        "<table id=\"records\"><tr><th>操作时间</th><th>房间</th><th>卡号</th><th>登记号</th><th>客人</th>"
        "<th>入住</th><th>离店</th><th>复制卡</th></tr>";
    for (const auto& r : rows.Rows)
        body += "<tr>" + Cell(TimeText(r.OpratingTime)) + Cell(r.RoomNo) + Cell(r.CardNo) +
                Cell(r.RegisterId) + Cell(r.GuestName) + Cell(TimeText(r.CheckInTime)) +
                Cell(TimeText(r.CheckOutTime)) + Cell(r.IsCopy ? "是" : "否") + "</tr>";
    // The total must not be negative: the cast would turn it into a huge count of pages.
    body += "</table>" + Pager("/records", kept, query.Page, static_cast<std::size_t>(rows.Total), pageSize);
    return Page("发卡记录", Section("发卡记录", body), frame);
}

std::string GraphsPage(const std::vector<TCardJournal::THour>& hours,
                       const std::vector<std::pair<std::string, long>>& failures,
                       const std::vector<TCardJournal::TEncoderTimes>& times, const TPageFrame& frame)
{
    std::vector<TBar> reasons;
    for (const auto& [reason, count] : failures)
        reasons.push_back(
            {Shortened(reason, 60), static_cast<double>(count), "failed", std::to_string(count) + " 次"});
    std::vector<TBar> durations;
    // Both percentiles of an encoder stand in adjacent rows of one chart and so share its scale,
    // which makes them comparable by length. The count of operations is shown once, on the p99
    // row.
    for (const auto& t : times) {
        durations.push_back({t.Encoder + " p50", t.P50, "p50", Seconds(t.P50)});
        durations.push_back(
            {t.Encoder + " p99 (" + std::to_string(t.Count) + " 次)", t.P99, "p99", Seconds(t.P99)});
    }
    // The sections' ids differ from those of the charts inside them ("hours" and "chart-hours"),
    // as an id may occur only once in a page.
    const std::string body =
        Section("最近24小时每小时发卡数", HoursChart(hours), "hours") +
        Section("失败原因 (最近24小时)", BarsChart("chart-failures", reasons), "failures") +
        Section("各发卡器操作用时 (p50 / p99)", BarsChart("chart-times", durations), "times");
    return Page("图表", body, frame);
}

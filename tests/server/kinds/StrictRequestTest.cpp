// Requests over real TCP through the listener: what is not well-formed XML
// 1.0, or carries a document type declaration, is refused the way an
// unreadable request is (no reply, the reader's error in the log, no device
// call), for the door-lock kind and the kinds' handlers alike; what is
// well-formed, with references, CDATA, comments and the predefined entities,
// is still served.
#include <string>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "KindsTestSupport.h"
#include "ProcessWideUnit.h"

namespace {

class TCountingDoorlock : public TBaseDoorlock {
public:
    int Calls = 0;
    bool ReadCardData(int64_t& CardNo) override
    {
        ++Calls;
        CardNo = 42;
        return true;
    }
};

const std::string DoorRead = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                             "<ResultMessage>读卡成功</ResultMessage><CardNo>42</CardNo></DoorResponse>";
const std::string HandRead =
    "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
    "<ResultMessage>读手牌卡成功</ResultMessage><HandNo>1024</HandNo></DoorResponse>";

// Each request names its type as TYPE; the kind under test puts its read
// type there, so that a parser that let the text through would answer it.
std::string WithType(std::string request, const std::string& type)
{
    for (std::size_t at = request.find("TYPE"); at != std::string::npos; at = request.find("TYPE"))
        request.replace(at, 4, type);
    return request;
}

struct TBadCase {
    const char* Name;
    std::string Request;
};

const std::vector<TBadCase> NotWellFormed = {
    {"RawAmpersand", "<r type='TYPE'><a>A & B</a></r>"},
    {"RawAmpersandInAttribute", "<r type='TYPE' a='A & B'/>"},
    {"UndefinedEntity", "<r type='TYPE'><a>&nbsp;</a></r>"},
    {"UndefinedEntityInAttribute", "<r type='TYPE' a='&copy;'/>"},
    {"TwoRoots", "<r type='TYPE'/><r type='TYPE'/>"},
    {"TextAfterRoot", "<r type='TYPE'/>tail"},
    {"TextBeforeRoot", "lead<r type='TYPE'/>"},
    {"DuplicateAttribute", "<r type='TYPE' type='TYPE'/>"},
    {"DuplicateOtherAttribute", "<r a='1' type='TYPE' a='2'/>"},
    {"LessThanInAttribute", "<r type='TYPE' a='<'/>"},
    {"UnquotedAttribute", "<r type=TYPE/>"},
    {"CharacterReferenceToNul", "<r type='TYPE'><a>&#0;</a></r>"},
    {"CharacterReferenceToControl", "<r type='&#1;TYPE'/>"},
    {"RawControlCharacter", "<r type='TYPE'>\x01</r>"},
    {"DeclarationNotFirst", " <?xml version='1.0'?><r type='TYPE'/>"},
    {"CdataEndInText", "<r type='TYPE'>]]></r>"},
    {"Unclosed", "<r type='TYPE'>"},
    // Document type declarations are refused whatever they hold.
    {"Doctype", "<!DOCTYPE r><r type='TYPE'/>"},
    {"DoctypeInternalEntity", "<!DOCTYPE r [<!ENTITY t 'TYPE'>]><r type='&t;'/>"},
    {"DoctypeExternalEntity", "<!DOCTYPE r [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><r type='TYPE'>&x;</r>"},
    {"DoctypeSystemId", "<!DOCTYPE r SYSTEM 'http://127.0.0.1:9/r.dtd'><r type='TYPE'/>"},
    {"EntityExpansion", "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
                        "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><r type='TYPE'>&c;&c;&c;</r>"},
};

const std::vector<std::string> WellFormed = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- PMS -->\r\n<r type=\"TYPE\"/>\r\n<!-- end -->\r\n",
    // Character references, decimal and hexadecimal, in the type itself.
    "<r type='&#32;&#x9;TYPE&#10;'/>",
    "<r type='TYPE' a='&lt;&gt;&amp;&apos;&quot;'><a>&lt;&gt;&amp;&apos;&quot;&#x4E2D;&#25991;</a></r>",
    "<r type='TYPE'><![CDATA[<not> & markup]]><?pi data?><!-- c --><a>x</a></r>",
    // The declared encoding is the wire's, whatever the declaration says.
    "<?xml version='1.0' encoding='ISO-8859-1' standalone='yes'?><r type=\"TYPE\">中文</r>",
};

class StrictRequestTest : public KindsTest {
protected:
    // Selects the kind with its counting device; answers its read type and
    // what a successful read answers.
    void Select(int32_t kind)
    {
        if (kind == 1) {
            SelectDoorlockInterface(&door_);
            type_ = "ReadCard";
            reply_ = DoorRead;
        } else {
            SelectHandInterface(&hand_);
            type_ = "ReadHand";
            reply_ = HandRead;
        }
        StartListener();
    }
    int DeviceCalls() const { return door_.Calls + static_cast<int>(hand_.Calls.size()); }

    void TearDown() override
    {
        DoorlockDevice = nullptr;
        InterfaceKind = 1;
        KindsTest::TearDown();
    }

    TCountingDoorlock door_;
    TFakeHand hand_;
    std::string type_;
    std::string reply_;
};

TEST_F(StrictRequestTest, NotWellFormedRequestsAreRefusedWithoutAReply)
{
    for (int32_t kind : {1, 4}) {
        Select(kind);
        for (const TBadCase& c : NotWellFormed) {
            const std::string request = WithType(c.Request, type_);
            std::filesystem::remove(Log->FileName);
            const TExchange exchange = Exchange(request + std::string(1, '\0'));
            EXPECT_EQ(exchange.Bytes, "") << kind << " " << c.Name;
            EXPECT_TRUE(exchange.Closed) << kind << " " << c.Name;
            const std::vector<std::string> entries = LogEntries();
            ASSERT_EQ(entries.size(), 2u) << kind << " " << c.Name;
            EXPECT_EQ(entries[0], "收到消息: \r\n" + request) << c.Name;
            EXPECT_EQ(entries[1].rfind("XML error: ", 0), 0u) << c.Name << ": " << entries[1];
        }
        EXPECT_EQ(DeviceCalls(), 0) << kind;
        Listener.reset();
    }
}

TEST_F(StrictRequestTest, WellFormedRequestsAreStillServed)
{
    for (int32_t kind : {1, 4}) {
        Select(kind);
        int served = 0;
        for (const std::string& pattern : WellFormed) {
            const std::string request = WithType(pattern, type_);
            const TExchange exchange = Exchange(request + std::string(1, '\0'));
            EXPECT_EQ(exchange.Bytes, reply_ + std::string(1, '\0')) << kind << " " << request;
            served += exchange.Bytes.empty() ? 0 : 1;
        }
        EXPECT_EQ(DeviceCalls(), served) << kind;
        door_.Calls = 0;
        hand_.Calls.clear();
        Listener.reset();
    }
}

// A doctype is refused with a text of its own, so the log says why.
TEST_F(StrictRequestTest, TheLogNamesTheRefusedDeclaration)
{
    Select(1);
    Exchange("<!DOCTYPE r><r type='ReadCard'/>" + std::string(1, '\0'));
    const std::vector<std::string> entries = LogEntries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], "XML error: a document type declaration is not accepted in a request");
}

// Values come out of the request with references resolved and go back into
// the reply with only "&", "<" and ">" escaped.
TEST_F(StrictRequestTest, MemberCardNumberRoundTripsWithItsApostrophe)
{
    TFakeMember member;
    SelectMemberInterface(&member);
    StartListener();
    const TExchange exchange = Exchange("<r type='WriteMemberCard'><a/><b>O&apos;Brien &amp; &#x4E2D;"
                                        "<![CDATA[<&>]]></b><c> </c><d/><e/></r>" +
                                        std::string(1, '\0'));
    ASSERT_EQ(member.Writes.size(), 1u);
    EXPECT_EQ(member.Writes[0].CardNo, "O'Brien & 中<&>");
    // A child of blanks only is its blanks, as in every kind.
    EXPECT_EQ(member.Writes[0].Text1, " ");
    EXPECT_EQ(exchange.Bytes, "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                              "<ResultMessage>写卡成功</ResultMessage><CardNo>O'Brien &amp; 中&lt;&amp;&gt;"
                              "</CardNo><ExpireDate></ExpireDate><GuestName></GuestName><Score></Score>"
                              "<Password></Password></DoorResponse>" +
                                  std::string(1, '\0'));
}

} // namespace

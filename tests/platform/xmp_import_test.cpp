// The host format-utility library's XMP importer: properties of a real-world-looking packet
// through a recording routine table, malformed and hostile packets, the size limit.
#include "xmp/xmp_import.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pngfilter/pngfilter.h"
#include "streams/streams.h"
#include "support/test_stream.h"

namespace {

using Property = std::pair<std::string, std::string>;

// Checks the tag protocol of each property as it arrives and keeps name and value.
struct Recorder {
    // The states run Idle, Started, InName, InValue and back to Idle. A callback that arrives in
    // any other order is recorded as a fault.
    enum State { Idle, Started, InName, InValue } state = Idle;
    uint32_t id = 0;
    std::string name, value;
    // Keeps the character set of the latest name after its property has closed, so a test can read
    // it once the import is over.
    uint32_t nameCharSet = 0;
    std::vector<Property> properties;
    // Runs parallel to properties: both grow together when a property closes.
    std::vector<uint32_t> ids;
    std::vector<uint32_t> valueChunks;  // units per OutChars call of the last value
    // Callbacks only collect problems here; Import turns a non-empty string into a test failure
    // once the importer has returned.
    std::string faults;

    void Fault(const std::string& f) { faults += f + "; "; }
};

// The importer hands the first user argument back to the callbacks as an integer, and it carries
// the recorder's address.
Recorder* Rec(uintptr_t u1) { return reinterpret_cast<Recorder*>(u1); }

void OnTagStart(uint32_t kind, uint32_t id, void* data, uintptr_t u1, uintptr_t u2) {
    Recorder* r = Rec(u1);
    // 0x5EC0 is what the tests pass as the second user argument, so another value means it was not
    // passed through unchanged.
    if (u2 != 0x5EC0) r->Fault("user2");
    const uint32_t* rec = static_cast<const uint32_t*>(data);
    // The record must begin with two 32-bit words, the tag's id and then 0. The null test comes
    // first so the words are read only if there is a record.
    if (!rec || rec[0] != id || rec[1] != 0) r->Fault("record");
    // A property may start only when the previous one has closed, so properties never nest. The
    // name and value are cleared here because OnChars only appends.
    if (kind == TagKindProperty && r->state == Recorder::Idle) {
        r->state = Recorder::Started;
        r->id = id;
        r->name.clear();
        r->value.clear();
        r->valueChunks.clear();
        r->nameCharSet = 0;
    } else if (kind == TagKindPropertyName && r->state == Recorder::Started && id == r->id) {
        r->state = Recorder::InName;
    } else {
        r->Fault("unexpected tag start");
    }
}

// The two closes carry different ids: a name closes with NameTagCloseId, a property with the id it
// was opened with. No tag opens the value; closing the name is what makes the following characters
// count as value.
void OnTagEnd(uint32_t kind, uint32_t id, uintptr_t u1, uintptr_t) {
    Recorder* r = Rec(u1);
    if (kind == TagKindPropertyName && id == NameTagCloseId && r->state == Recorder::InName) {
        r->state = Recorder::InValue;
    } else if (kind == TagKindProperty && id == r->id && r->state == Recorder::InValue) {
        r->state = Recorder::Idle;
        // A property is stored only when it closes, so one left open never shows up in the list.
        r->properties.emplace_back(r->name, r->value);
        r->ids.push_back(id);
    } else {
        r->Fault("unexpected tag end");
    }
}

// Each 16-bit unit carries a single byte of text, so ü arrives as the two units 0xC3 and 0xBC. A
// call must bring 1 to 256 units, and a longer text comes in several calls that are joined here.
void OnChars(const uint16_t* units, uint32_t count, uint32_t charSet, uintptr_t u1, uintptr_t) {
    Recorder* r = Rec(u1);
    if (count == 0 || count > 256) r->Fault("count");
    std::string bytes;
    for (uint32_t i = 0; i < count; ++i) {
        if (units[i] > 0xFF) r->Fault("unit");
        bytes.push_back(char(units[i]));
    }
    if (r->state == Recorder::InName) {
        r->name += bytes;
        r->nameCharSet = charSet;
    } else if (r->state == Recorder::InValue) {
        // Values must be marked UTF-8 even when they are plain ASCII; only names may come with
        // another character set.
        if (charSet != CharSetUtf8) r->Fault("value charset");
        r->value += bytes;
        r->valueChunks.push_back(count);
    } else {
        r->Fault("chars outside a property");
    }
}

uint32_t OnOther() { return 1; }

struct Table {
    Routine slots[RoutineTableSlots];
    Table() {
        // Fills every slot first, so a call through any other slot reaches a real function. The
        // three recording callbacks must be set after this loop or it would overwrite them.
        for (Routine& s : slots) s = reinterpret_cast<Routine>(OnOther);
        slots[RoutineSlotOutTagStart] = reinterpret_cast<Routine>(OnTagStart);
        slots[RoutineSlotOutTagEnd] = reinterpret_cast<Routine>(OnTagEnd);
        slots[RoutineSlotOutChars] = reinterpret_cast<Routine>(OnChars);
    }
};

// Runs one packet through the importer and returns its result for the caller to judge. The
// protocol checks below apply to failed imports too, so a broken packet must still leave its tags
// balanced. Pass a fresh recorder, as faults and properties accumulate.
int32_t Import(const std::string& packet, Recorder* r, uint32_t maxReadBytes = 0) {
    testing_support::TestStream stream(std::vector<uint8_t>(packet.begin(), packet.end()));
    stream.maxReadBytes = maxReadBytes;
    Table table;
    int32_t result =
        XMPSPutDocPropsImp(stream.stream(), table.slots, reinterpret_cast<uintptr_t>(r), 0x5EC0);
    EXPECT_EQ(r->faults, "");
    EXPECT_EQ(r->state, Recorder::Idle);  // every tag opened was closed
    return result;
}

// Mixes the ways a property can be written: attributes, elements, arrays, nested structures, a
// resource reference and a default namespace. Literals are split after some escapes because a hex
// escape swallows all hex digits that follow: in \xBC"ber" the b and e would otherwise join the
// number.
const std::string kPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6-c145 79.163499\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"\n"
    "    xmlns:stEvt=\"http://ns.adobe.com/xap/1.0/sType/ResourceEvent#\"\n"
    "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
    "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
    "    xmlns:my=\"http://example.com/ns/\"\n"
    "   xmp:CreatorTool=\"Adobe Photoshop CC 2019 (Windows)\"\n"
    "   xmp:CreateDate=\"2019-03-01T10:22:33+01:00\"\n"
    "   xmp:ModifyDate=\"2019-03-02T08:00:00+01:00\"\n"
    "   photoshop:ColorMode=\"3\">\n"
    "   <dc:format>image/png</dc:format>\n"
    "   <dc:title>\n"
    "    <rdf:Alt>\n"
    "     <rdf:li xml:lang=\"x-default\">Sunset \xC3\xBC"
    "ber Z\xC3\xBCrich</rdf:li>\n"
    "    </rdf:Alt>\n"
    "   </dc:title>\n"
    "   <dc:creator><rdf:Seq><rdf:li>Jane Doe</rdf:li><rdf:li>John Roe</rdf:li></rdf:Seq>"
    "</dc:creator>\n"
    "   <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">A view &amp; a lake"
    "</rdf:li></rdf:Alt></dc:description>\n"
    "   <dc:subject><rdf:Bag><rdf:li>sunset</rdf:li><rdf:li>city</rdf:li><rdf:li>lake"
    "</rdf:li></rdf:Bag></dc:subject>\n"
    "   <dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">\xC2\xA9 2019 Jane Doe</rdf:li>"
    "</rdf:Alt></dc:rights>\n"
    "   <xmpMM:DerivedFrom rdf:resource=\"xmp.did:1234\"/>\n"
    "   <xmpMM:History>\n"
    "    <rdf:Seq>\n"
    "     <rdf:li stEvt:action=\"created\" stEvt:when=\"2019-03-01T10:22:33+01:00\"/>\n"
    "     <rdf:li rdf:parseType=\"Resource\"><stEvt:action>saved</stEvt:action></rdf:li>\n"
    "    </rdf:Seq>\n"
    "   </xmpMM:History>\n"
    "   <exif:Flash rdf:parseType=\"Resource\"><exif:Fired>False</exif:Fired></exif:Flash>\n"
    "   <my:Gr\xC3\xB6\xC3\x9F"
    "e>12</my:Gr\xC3\xB6\xC3\x9F"
    "e>\n"
    "  </rdf:Description>\n"
    "  <rdf:Description rdf:about=\"\" xmlns=\"http://purl.org/dc/elements/1.1/\">\n"
    "   <source>scan 7</source>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "                                                                    \n"
    "<?xpacket end=\"w\"?>";

// Listed in document order. Array items are joined with "; ", while fields of a structure are
// reported one by one under a parent/field name, so the two History entries yield stEvt:action
// twice. The source element has no prefix in the packet but is expected as dc:source, from its
// namespace.
const std::vector<Property> kExpected = {
    {"xmp:CreatorTool", "Adobe Photoshop CC 2019 (Windows)"},
    {"xmp:CreateDate", "2019-03-01T10:22:33+01:00"},
    {"xmp:ModifyDate", "2019-03-02T08:00:00+01:00"},
    {"photoshop:ColorMode", "3"},
    {"dc:format", "image/png"},
    {"dc:title",
     "Sunset \xC3\xBC"
     "ber Z\xC3\xBCrich"},
    {"dc:creator", "Jane Doe; John Roe"},
    {"dc:description", "A view & a lake"},
    {"dc:subject", "sunset; city; lake"},
    {"dc:rights", "\xC2\xA9 2019 Jane Doe"},
    {"xmpMM:DerivedFrom", "xmp.did:1234"},
    {"xmpMM:History/stEvt:action", "created"},
    {"xmpMM:History/stEvt:when", "2019-03-01T10:22:33+01:00"},
    {"xmpMM:History/stEvt:action", "saved"},
    {"exif:Flash/exif:Fired", "False"},
    {"my:Gr\xC3\xB6\xC3\x9F"
     "e",
     "12"},
    {"dc:source", "scan 7"},
};

TEST(XmpImport, ReportsTheCommonPropertiesOfARealPacket) {
    for (uint32_t maxRead : {0u, 5u}) {  // whole reads, and a stream of 5-byte reads
        SCOPED_TRACE(maxRead);
        Recorder r;
        EXPECT_EQ(Import(kPacket, &r, maxRead), 0);
        EXPECT_EQ(r.properties, kExpected);
        // Stops the test on a wrong count, since the loop below is meant to check one id per
        // expected property.
        ASSERT_EQ(r.ids.size(), kExpected.size());
        // Ids are consecutive in the order of reporting: the third property gets
        // XmpImporterFirstTagId + 2.
        for (size_t i = 0; i < r.ids.size(); ++i) EXPECT_EQ(r.ids[i], XmpImporterFirstTagId + i);
    }
}

TEST(XmpImport, NamesAreLatin1WhenAsciiAndLongValuesSplitEvery256) {
    // 600 bytes split into 256, 256 and 88. Bytes 255 and 256 lie on either side of the first
    // split, so the first call ends with 0xC3 and the second begins with 0xA9: splitting goes by
    // bytes, not characters.
    std::string longText(600, 'x');
    longText[255] = '\xC3';  // a two-byte sequence across the first split
    longText[256] = '\xA9';
    std::string packet =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:n=\"urn:n\"><dc:description>" +
        longText +
        "</dc:description><n:\xC3\xA9t\xC3\xA9>1</n:\xC3\xA9t\xC3\xA9>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    Recorder r;
    EXPECT_EQ(Import(packet, &r), 0);
    ASSERT_EQ(r.properties.size(), 2u);
    EXPECT_EQ(r.properties[0].second, longText);
    EXPECT_EQ(r.properties[1].first, "n:\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(r.nameCharSet, CharSetUtf8);  // the last name: not ASCII
    // The chunk list restarts with each property, so only the one-byte value "1" of the second
    // property is left in it.
    EXPECT_EQ(r.valueChunks, std::vector<uint32_t>{1});
    Recorder ascii;
    // Cuts the packet before the second property and closes the open elements again, so that
    // dc:description is the last one and its character set and chunks can be read.
    Import(packet.substr(0, packet.find("<n:")) + "</rdf:Description></rdf:RDF></x:xmpmeta>",
           &ascii);
    EXPECT_EQ(ascii.nameCharSet, CharSetLatin1);
    EXPECT_EQ(ascii.valueChunks, (std::vector<uint32_t>{256, 256, 88}));
}

// Properties completed before the fault stay reported even though the import returns non-zero. The
// property in which the fault occurs is not reported, nor is anything after it.
TEST(XmpImport, MalformedPacketsReportWhatCameBeforeTheFault) {
    struct Case {
        const char* name;
        std::string packet;
        size_t expectedProperties;  // the first n of kExpected
    };
    // dc:description is the eighth expected property, so seven are complete at this offset. Adding
    // 20 keeps its 16-character start tag and four characters more, which ends the input inside
    // the element.
    size_t cut = kPacket.find("<dc:description>");
    const Case cases[] = {
        {"cut off", kPacket.substr(0, cut + 20), 7},
        {"mismatched tag",
         kPacket.substr(0, cut) + "<dc:description>x</dc:title>" + kPacket.substr(cut), 7},
        {"garbage", "\x01\x02 not xml at all", 0},
        {"empty", "", 0},
        {"bad UTF-8 in a value", kPacket.substr(0, cut) + "<dc:x>\xFF\xFE</dc:x>", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        EXPECT_NE(Import(c.packet, &r), 0);
        EXPECT_EQ(r.properties,
                  std::vector<Property>(kExpected.begin(),
                                        kExpected.begin() + long(c.expectedProperties)));
    }
}

TEST(XmpImport, DoctypesAndEntitiesAreRefused) {
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
    // Each entity refers ten times to the one before, so lol1 stands for 10 copies of lol and lol9
    // for 10 to the power of 9, about 3 GB of text from a short packet.
    for (int i = 1; i <= 9; ++i) {
        laughs += " <!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
        laughs += "\">\n";
    }
    laughs += "]>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&lol9;</x:xmpmeta>";
    const std::string cases[] = {
        laughs,
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + kPacket.substr(60),
        "<!DOCTYPE x SYSTEM \"http://example.com/x.dtd\">" + kPacket.substr(60),
    };
    for (const std::string& packet : cases) {
        Recorder r;
        EXPECT_NE(Import(packet, &r), 0);
        EXPECT_TRUE(r.properties.empty());
    }
}

// The limit is inclusive: a packet one byte over it fails, one of exactly that size passes. Unlike
// a malformed packet, an oversized one reports no property at all, not even those that would fit
// within the limit.
TEST(XmpImport, PacketsOverTheLimitReportNothing) {
    XMPSSetMaxPacketBytes(kPacket.size() - 1);
    Recorder over;
    EXPECT_NE(Import(kPacket, &over), 0);
    EXPECT_TRUE(over.properties.empty());
    XMPSSetMaxPacketBytes(kPacket.size());
    Recorder exact;
    EXPECT_EQ(Import(kPacket, &exact), 0);
    EXPECT_EQ(exact.properties.size(), kExpected.size());
    // The limit outlives the import call, so it is raised to 16 MiB here; otherwise later tests in
    // the same process would be held to the size of kPacket.
    XMPSSetMaxPacketBytes(uint64_t(16) << 20);
}

TEST(XmpImport, ThroughAPlatformWindowAndWithoutArguments) {
    // Puts seven bytes before the packet and four after it, so the import succeeds only if the
    // window hides both.
    std::string file = "PNGjunk" + kPacket + "CRC!";
    HostStream* base =
        platform::OpenMemoryStream(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    // The window is given by its start and end, not its length: it begins at 7, after "PNGjunk",
    // and ends at 7 plus the packet size, just before "CRC!".
    WindowDescriptor d{base, 0, 7, 0, uint32_t(7 + kPacket.size()), 0};
    HostStream* window = nullptr;
    ASSERT_EQ(platform::OpenDerivedStream(&window, StreamKindWindow, &d, 1), 0);
    Recorder r;
    Table table;
    EXPECT_EQ(XMPSPutDocPropsImp(window, table.slots, reinterpret_cast<uintptr_t>(&r), 0x5EC0), 0);
    EXPECT_EQ(r.properties, kExpected);
    // A missing stream or table must give an error before any callback runs: the user argument is
    // 0 here, so a callback would have no recorder to write to.
    EXPECT_NE(XMPSPutDocPropsImp(nullptr, table.slots, 0, 0), 0);
    EXPECT_NE(XMPSPutDocPropsImp(window, nullptr, 0, 0), 0);
    // The window reads from the base stream, so it is closed first.
    platform::CloseStream(window);
    platform::CloseStream(base);
}

}  // namespace

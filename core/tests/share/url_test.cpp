// The URL parser against Node's WHATWG URL, its failure reasons, and the target address rule.
#include "core/share/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/process.hpp"
#include "testing/temp_dir.hpp"

namespace kivo {
namespace {

// Addresses where special-scheme parsing has something to do. Each is parsed alone, and also
// against the base when it is relative.
const char* const kAddresses[] = {
    "http://example.com",
    "  HTTPS://Example.COM:443/a/./b/../c?x=1#f  ",
    "http://example.com:80/",
    "https://example.com:8443/path/",
    "http://a/b/c/%2e%2E/d/.%2e/e",
    "http://a/b/c/./",
    "http://a/b/..",
    "http://a/./.././..",
    "http://a\\b\\c?d\\e",
    "http:\\\\host\\path",
    "http:////host///x",
    "http://user:pa ss@host/",
    "http://a@b@c/",
    "http://h/a b<c>d\"e`f{g}h^i|j",
    "http://h/?a b'c\"d<e>f`",
    "http://h/#a b'c\"d<e>f`{}",
    "http://h/é/ü?ö#ä",
    "http://h\t/x\ny\rz",
    "http://ExAmple.Com./",
    "http://0x7f.1/",
    "http://127.0.0.1/",
    "http://2130706433/",
    "http://0177.0.0.1/",
    "http://1.2.3.4.5/",
    "http://256.1.1.1/",
    "http://1.2.3.09/",
    "http://foo.09/",
    "http://foo.0x/",
    "http://[::1]/",
    "http://[0:0:0:0:0:0:0:1]:1/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:2::3:4]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[::ffff:192.168.0.1.2]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/",
    "http://[g::1]/",
    "http://bücher.example/",
    "http://xn--bcher-kva.example/",
    "http://EXAMPLE.%63om/",
    "http://ex%20ample/",
    "http://my bucket.s3.example.com/",
    "http://a<b/",
    "http://a^b/",
    "http://a%/",
    "http://h:65535/",
    "http://h:65536/",
    "http://h:12a/",
    "http://h:/",
    "http:///x",
    "http://",
    "http://@h/",
    "http://user@/",
    "http://?x",
    "https://h?",
    "https://h#",
    "ftp://h/f",
    "ftp://h:21/f",
    "ws://h:80/",
    "mailto:someone@example.com",
    "foo://Host/A/../b",
    "foo:/a/../b",
    "file:///tmp/x",
    "example.com",
    "//h2/x",
    "/root",
    "rel/path",
    "../up",
    "?q",
    "#frag",
    "",
    "http:rel",
    "http:/abs",
    "bucket-name/",
    "clips/01J0000000000000000000000%20A.mp4",
};
// The path does not end in a slash, so a relative address replaces "three": "rel/path" resolves to
// /one/two/rel/path and "../up" to /one/up. Port 9000 is not the default of http, so it has to
// reappear in each href resolved against this base.
const char* const kBase = "http://base.example:9000/one/two/three";

TEST(UrlParser, MatchesNodeUrl) {
    // Node's URL parses every address (absolute, then against the base); null when it throws.
    testing::TempDir dir;
    // The order of this array ties the two sides together: Node maps over it and the comparison
    // below finds each answer by its index in kAddresses.
    nlohmann::json inputs = nlohmann::json::array();
    for (const char* address : kAddresses) inputs.push_back(address);
    // The addresses travel in a JSON file, so tabs, line feeds, quotes and the empty string reach
    // Node unchanged, without passing through command line arguments.
    const auto input_file = dir.write("inputs.json", inputs.dump());
    // With -e there is no script path in process.argv, so argv[1] is the input file and argv[2]
    // the base. p(u) leaves b undefined, which URL treats as having no base.
    const std::string script =
        "const fs=require('fs');const inputs=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
        "const p=(u,b)=>{try{return new URL(u,b).href}catch(e){return null}};"
        "console.log(JSON.stringify(inputs.map(u=>[p(u),p(u,process.argv[2])])));";
    auto node = run_to_completion(Command("node", {"-e", script, input_file.string(), kBase}));
    // A missing node fails the test instead of skipping it, since without Node's answers there is
    // nothing to compare with.
    ASSERT_TRUE(node.ok()) << "node is needed for this test: " << node.error().message();
    const nlohmann::json expected = nlohmann::json::parse(node->out);
    ASSERT_EQ(expected.size(), std::size(kAddresses));

    // The base goes through the parser under test as well. It must succeed before the loop, which
    // dereferences base.url for each relative parse, and it has to outlive those calls because
    // they get a pointer to it.
    UrlParse base = parse_url(kBase);
    ASSERT_TRUE(base.ok());
    for (std::size_t i = 0; i < std::size(kAddresses); ++i) {
        // with_base is also the column in Node's answer: 0 is the address alone, 1 the address
        // against kBase. Both matter even for input with a scheme: "http:rel" alone names the host
        // "rel", but against an http base it is a relative path.
        for (int with_base = 0; with_base < 2; ++with_base) {
            const nlohmann::json& want = expected[i][with_base];
            UrlParse got = parse_url(kAddresses[i], with_base ? &*base.url : nullptr);
            // Where Node threw, only the refusal is compared; the wording of the reason is checked
            // in FailureReasons. The href in the message is read only when the expectation fails,
            // which is when a parsed URL exists.
            if (want.is_null()) {
                EXPECT_FALSE(got.ok()) << "\"" << kAddresses[i] << "\" (base " << with_base << ") parsed as "
                                       << got.url->href();
            } else {
                // This has to be an ASSERT, because the next check dereferences got.url. It ends
                // the whole test at the first address that is wrongly refused, while a differing
                // href lets the loop go on.
                ASSERT_TRUE(got.ok()) << "\"" << kAddresses[i] << "\" (base " << with_base << "): " << got.error;
                EXPECT_EQ(got.url->href(), want.get<std::string>())
                    << "\"" << kAddresses[i] << "\" (base " << with_base << ")";
            }
        }
    }
}

TEST(UrlParser, FailureReasons) {
    // Several inputs sit right at a limit: 65536 is one more than the highest port, 256 one more
    // than an IPv4 part can hold when others follow, and nine groups one more than IPv6 has.
    // "1.2.3.4.5" is refused as an address, not taken as a domain, because its last part is a
    // number.
    const std::pair<const char*, const char*> cases[] = {
        {"example.com", "relative URL without a base"},
        {"http://", "empty host"},
        {"http:///", "empty host"},
        {"http://user@/", "empty host"},
        {"http://my bucket.example.com/", "invalid domain character"},
        {"http://a<b/", "invalid domain character"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:1x/", "invalid port number"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
    };
    for (const auto& [input, reason] : cases) {
        UrlParse parsed = parse_url(input);
        // Stops before the reason is compared, as an input that parsed has no reason to check.
        ASSERT_FALSE(parsed.ok()) << input;
        EXPECT_EQ(parsed.error, reason) << input;
    }
}

TEST(TargetUrlRule, AcceptsAndRefuses) {
    // One text covers each breach of the rule. The table below keeps rule.c_str() pointers, so
    // this string must stay alive and unchanged while the cases run.
    const std::string rule =
        "The URL must use http or https, include a host, and have no credentials, query or fragment.";
    struct Case {
        const char* input;
        const char* result;  // the href when accepted, else the error message
    };
    // The accepted hrefs show the normalising: blanks trimmed, scheme and host in lower case, "/"
    // added for an empty path. "/?" and "/#" are refused although nothing follows the mark, so the
    // mere presence of a query or fragment counts. Input that does not parse gets the parser's own
    // reason after a fixed prefix.
    const Case cases[] = {
        {"  https://s3.example.com  ", "https://s3.example.com/"},
        {"HTTP://Example.com:9000/base/", "http://example.com:9000/base/"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/"},
        {"ftp://example.com/", rule.c_str()},
        {"https://user@example.com/", rule.c_str()},
        {"https://user:pw@example.com/", rule.c_str()},
        {"https://:pw@example.com/", rule.c_str()},
        {"https://example.com/?", rule.c_str()},
        {"https://example.com/?a=b", rule.c_str()},
        {"https://example.com/#", rule.c_str()},
        {"mailto:x@example.com", rule.c_str()},
        {"s3.example.com", "Enter a valid URL: relative URL without a base"},
        {"https://", "Enter a valid URL: empty host"},
        {"https://bad host/", "Enter a valid URL: invalid domain character"},
    };
    for (const Case& c : cases) {
        auto url = validate_target_url(c.input);
        // Folds both outcomes into one string, so an address accepted by mistake shows its href in
        // the failure output next to the expected message.
        const std::string got = url.ok() ? url->href() : url.error().message();
        EXPECT_EQ(got, c.result) << c.input;
        if (!url.ok()) {
            EXPECT_EQ(url.error().kind(), AppError::Kind::Invalid);
        }
    }
}

TEST(TargetUrlRule, LoopbackHosts) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost:1/", true},    {"http://LOCALHOST./", true},
        {"http://a.b.localhost/", true},  {"http://127.0.0.1/", true},
        {"http://127.255.1.2:80/", true}, {"http://0x7f.1/", true},
        {"http://[::1]:8080/", true},     {"http://localhost.example/", false},
        {"http://128.0.0.1/", false},     {"http://example.com/", false},
        {"http://[::2]/", false},         {"http://mylocalhost/", false},
    };
    for (const auto& [input, loopback] : cases) {
        // The rule is asked about the parsed host, so upper case and number forms have already
        // been through the parser.
        UrlParse parsed = parse_url(input);
        ASSERT_TRUE(parsed.ok()) << input;
        EXPECT_EQ(is_loopback_host(*parsed.url), loopback) << input;
    }
}

TEST(PercentEncoding, OneSegmentOrKeyBytes) {
    // Encoding works on bytes: "é" is C3 A9 in UTF-8 and becomes two escapes. The four marks at
    // the end are unreserved and stay as they are.
    EXPECT_EQ(percent_encode_unreserved("a b/c?d#é~-._"), "a%20b%2Fc%3Fd%23%C3%A9~-._");
    // With true the slash is kept, so a key with folders keeps its structure while the blank is
    // still encoded.
    EXPECT_EQ(percent_encode_unreserved("clips/x y.mp4", true), "clips/x%20y.mp4");
}

}  // namespace
}  // namespace kivo

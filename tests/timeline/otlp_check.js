// otlp_check.js ROOT_JS [--parent SPAN_ID] FILE: decodes each line of FILE,
// an OTLP/JSON ExportTraceServiceRequest, with OpenTelemetry's own protocol
// definitions (ROOT_JS, protobufjs's, from @opentelemetry/otlp-transformer),
// and checks that nothing is lost on the way: every field is the
// protocol's, of its type, and survives encoding to protobuf and back.
// Then that every span is of one trace, and that every parent and link
// names a span of it (the root's parent may be SPAN_ID).  Prints
// "N spans in M requests", or what is wrong, and exits 1.
'use strict';
const fs = require('fs');

const [rootJs, ...rest] = process.argv.slice(2);
let parent = null;
if (rest[0] === '--parent') {
    parent = rest[1];
    rest.splice(0, 2);
}
const root = require(rootJs);
const Request = root.opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest;

// OTLP/JSON writes IDs in hex; protobuf's JSON mapping takes bytes as base64.
const base64 = (hex) => Buffer.from(hex, 'hex').toString('base64');
const hex = (b64) => Buffer.from(b64, 'base64').toString('hex');
const ids = (request, convert) => {
    for (const rs of request.resourceSpans || [])
        for (const ss of rs.scopeSpans || [])
            for (const span of ss.spans || []) {
                for (const key of ['traceId', 'spanId', 'parentSpanId'])
                    if (span[key] !== undefined)
                        span[key] = convert(span[key]);
                for (const link of span.links || [])
                    for (const key of ['traceId', 'spanId'])
                        link[key] = convert(link[key]);
            }
};

const fail = (why) => {
    console.log(why);
    process.exit(1);
};

const spans = [];
const lines = fs.readFileSync(rest[0], 'utf8').split('\n').filter((l) => l !== '');
lines.forEach((line, i) => {
    const given = JSON.parse(line);
    const asProtobuf = JSON.parse(line);
    ids(asProtobuf, base64);
    const message = Request.fromObject(asProtobuf);
    const decoded = Request.decode(Request.encode(message).finish());
    const back = Request.toObject(decoded, { longs: String, enums: Number, bytes: String });
    ids(back, hex);
    if (JSON.stringify(back) !== JSON.stringify(given))
        fail(`request ${i + 1} is not read back as written:\n${JSON.stringify(back)}\n${line}`);
    for (const rs of given.resourceSpans)
        for (const ss of rs.scopeSpans)
            spans.push(...ss.spans);
});

const byId = new Map(spans.map((s) => [s.spanId, s]));
if (byId.size !== spans.length)
    fail('two spans have one ID');
const trace = spans.length > 0 ? spans[0].traceId : '';
for (const s of spans) {
    if (s.traceId !== trace)
        fail(`span ${s.spanId} is of another trace`);
    if (s.parentSpanId !== undefined && !byId.has(s.parentSpanId) && s.parentSpanId !== parent)
        fail(`span ${s.spanId}'s parent ${s.parentSpanId} is no span`);
    for (const link of s.links || [])
        if (link.traceId !== trace || !byId.has(link.spanId))
            fail(`span ${s.spanId} links to ${link.spanId}, no span of the trace`);
    if (BigInt(s.endTimeUnixNano) < BigInt(s.startTimeUnixNano))
        fail(`span ${s.spanId} ends before it starts`);
}
console.log(`${spans.length} spans in ${lines.length} requests`);

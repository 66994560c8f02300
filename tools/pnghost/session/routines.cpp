// The host's output routines as the module calls them: C-compatible functions that trace
// the call (when tracing) and hand it to the Session. No exception leaves them: the module
// is C-like code between us and the caller, and unwinding through it is not allowed.
#include "pnghost/session/routines.h"

#include <exception>
#include <new>

#include "pnghost/session/module.h"
#include "pnghost/session/session.h"
#include "pnghost/session/tracer.h"

namespace pnghost {

namespace {

// Connects the module's output calls to a Session. BindRoutines puts these functions into an
// instance's routine slots and registers the Session's address as the first user value, which
// comes back to them as u1. Each function turns u1 back into the Session and runs its work inside
// Guarded, which reports an exception to the Session under the routine's name. Most trace the call
// before the Session handles it; RtBreak and RtEmbedStart trace afterwards, to show what the
// Session produced.
Session* S(uintptr_t user1) { return reinterpret_cast<Session*>(user1); }

// Runs body and turns whatever it throws into a call of Failed. Nothing is returned to show the
// failure, so a void routine comes back to the module as if it had worked, and a routine with a
// result must set its failure value before calling this.
template <typename Body>
void Guarded(Session* s, const char* routine, Body body) {
    try {
        body();
    } catch (const std::bad_alloc&) {
        // bad_alloc has to be caught before std::exception, its base class, or this text would
        // never be used. Failed itself must not throw: the handlers beside this one do not catch
        // what a handler throws.
        s->Failed(routine, "out of memory");
    } catch (const std::exception& e) {
        // The text belongs to the exception, which ends with this handler, so anything Failed
        // keeps must be copied before it returns.
        s->Failed(routine, e.what());
    } catch (...) {
        s->Failed(routine, "unknown failure");
    }
}

void RtControlChar(uint32_t code, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutControlChar", [&] {
        // Tracing comes first, so a call whose handling then throws is still in the trace.
        // tracer() is null when nothing is traced.
        if (s->tracer()) s->tracer()->ControlChar(code);
        s->OnControlChar(code);
    });
}

uint32_t RtBreak(uint32_t breakType, uint32_t zero, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    uint32_t answer = 1;  // a failure below stops the read
    Guarded(s, "OutBreak", [&] {
        // The Session goes first here because the trace line includes its answer.
        answer = s->OnBreak(breakType, zero);
        if (s->tracer()) s->tracer()->Break(breakType, zero, answer);
    });
    return answer;
}

void RtSectionKind(uint32_t a, uint32_t b, uint32_t c, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutSectionKind", [&] {
        if (s->tracer()) s->tracer()->SectionKind(a, b, c);
        s->OnSectionKind(a, b, c);
    });
}

void RtError(uint32_t code, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutError", [&] {
        if (s->tracer()) s->tracer()->Error(code);
        s->OnError(code);
    });
}

void RtBitmapHeader(const BitmapHeader* header, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutBitmapHeader", [&] {
        if (s->tracer()) s->tracer()->BitmapHeaderCall(header);
        s->OnBitmapHeader(header);
    });
}

void RtPaletteStart(uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutPaletteStart", [&] {
        if (s->tracer()) s->tracer()->Plain("OutPaletteStart");
        s->OnPaletteStart();
    });
}

void RtPaletteEntry(uint32_t r, uint32_t g, uint32_t b, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutPaletteEntry", [&] {
        if (s->tracer()) s->tracer()->PaletteEntry("OutPaletteEntry", r, g, b);
        s->OnPaletteEntry(r, g, b);
    });
}

void RtPaletteDone(uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutPaletteDone", [&] {
        if (s->tracer()) s->tracer()->Plain("OutPaletteDone");
        s->OnPaletteDone();
    });
}

void RtScanLine(const uint8_t* row, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutScanLine", [&] {
        // The module passes a bare pointer without a length, so the number of bytes to trace comes
        // from the Session.
        if (s->tracer()) s->tracer()->ScanLine(row, s->RowBytes());
        s->OnScanLine(row);
    });
}

void RtTagStart(uint32_t kind, uint32_t id, void* data, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutTagStart", [&] {
        if (s->tracer()) s->tracer()->TagStart(kind, id, data);
        s->OnTagStart(kind, id, data);
    });
}

void RtTagEnd(uint32_t kind, uint32_t id, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutTagEnd", [&] {
        if (s->tracer()) s->tracer()->TagEnd(kind, id);
        s->OnTagEnd(kind, id);
    });
}

void RtFieldKind(uint32_t a, uint32_t b, uint32_t id, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutFieldKind", [&] {
        if (s->tracer()) s->tracer()->FieldKind(a, b, id);
        s->OnFieldKind(a, b, id);
    });
}

void RtFieldValue(uint32_t valueType, uint32_t zero, const uint32_t* value, uintptr_t u1,
                  uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutFieldValue", [&] {
        if (s->tracer()) s->tracer()->FieldValue(valueType, zero, value);
        s->OnFieldValue(valueType, zero, value);
    });
}

void RtEmbedStart(uint32_t* handle, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutEmbedStart", [&] {
        // handle points to a value the Session can write, so the trace follows and shows what was
        // left there.
        s->OnEmbedStart(handle);
        if (s->tracer()) s->tracer()->EmbedStart(handle);
    });
}

void RtScanLineAlpha(const uint8_t* colour, const uint8_t* alpha, uint32_t layout, uintptr_t u1,
                     uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutScanLineAlpha", [&] {
        // Neither pointer comes with a size; the tracer works from layout and from word 3 of the
        // header held by the Session.
        if (s->tracer()) s->tracer()->ScanLineAlpha(colour, alpha, layout, s->header.word[3]);
        s->OnScanLineAlpha(colour, alpha, layout);
    });
}

void RtTransPaletteStart(uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutTransPaletteStart", [&] {
        if (s->tracer()) s->tracer()->Plain("OutTransPaletteStart");
        s->OnTransPaletteStart();
    });
}

void RtTransPaletteEntry(uint32_t a, uint32_t b, uint32_t c, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutTransPaletteEntry", [&] {
        // Both palette routines share this tracer method, so the name passed in is what tells
        // their lines apart.
        if (s->tracer()) s->tracer()->PaletteEntry("OutTransPaletteEntry", a, b, c);
        s->OnTransPaletteEntry(a, b, c);
    });
}

void RtTransPaletteDone(uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutTransPaletteDone", [&] {
        if (s->tracer()) s->tracer()->Plain("OutTransPaletteDone");
        s->OnTransPaletteDone();
    });
}

void RtEmbedFinish(uint32_t handle, uint32_t zero, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutEmbedFinish", [&] {
        if (s->tracer()) s->tracer()->EmbedFinish(handle, zero);
        s->OnEmbedFinish(handle, zero);
    });
}

void RtChars(const uint16_t* units, uint32_t count, uint32_t charSet, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutChars", [&] {
        if (s->tracer()) s->tracer()->Chars(units, count, charSet);
        s->OnChars(units, count, charSet);
    });
}

void RtSectionFlags(uint32_t flags, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutSectionFlags", [&] {
        if (s->tracer()) s->tracer()->SectionFlags(flags);
        s->OnSectionFlags(flags);
    });
}

void RtEmbedRange(uint32_t eight, uint32_t offset, uint32_t length, uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutEmbedRange", [&] {
        if (s->tracer()) s->tracer()->EmbedRange(eight, offset, length);
        s->OnEmbedRange(eight, offset, length);
    });
}

void RtEmbedEnd(uintptr_t u1, uintptr_t) {
    Session* s = S(u1);
    Guarded(s, "OutEmbedEnd", [&] {
        if (s->tracer()) s->tracer()->Plain("OutEmbedEnd");
        s->OnEmbedEnd();
    });
}

// One row of the binding table: a routine id and the function for it, cast to the common type.
struct Binding {
    int16_t id;
    Routine routine;
};

// Drops the function's signature so that all of them fit in one table. The compiler can no longer
// check that an id is paired with the right function, and a call is only valid through the exact
// original type, so a changed parameter list here must match what the module calls.
template <typename Fn>
Routine R(Fn fn) {
    return reinterpret_cast<Routine>(fn);
}

// Every routine the module (and the XMP importer, through the same table) calls.
const Binding kBindings[] = {
    {RoutineOutControlChar, R(RtControlChar)},
    {RoutineOutBreak, R(RtBreak)},
    {RoutineOutSectionKind, R(RtSectionKind)},
    {RoutineOutError, R(RtError)},
    {RoutineOutBitmapHeader, R(RtBitmapHeader)},
    {RoutineOutPaletteStart, R(RtPaletteStart)},
    {RoutineOutPaletteEntry, R(RtPaletteEntry)},
    {RoutineOutPaletteDone, R(RtPaletteDone)},
    {RoutineOutScanLine, R(RtScanLine)},
    {RoutineOutTagStart, R(RtTagStart)},
    {RoutineOutTagEnd, R(RtTagEnd)},
    {RoutineOutFieldKind, R(RtFieldKind)},
    {RoutineOutFieldValue, R(RtFieldValue)},
    {RoutineOutEmbedStart, R(RtEmbedStart)},
    {RoutineOutScanLineAlpha, R(RtScanLineAlpha)},
    {RoutineOutTransPaletteStart, R(RtTransPaletteStart)},
    {RoutineOutTransPaletteEntry, R(RtTransPaletteEntry)},
    {RoutineOutTransPaletteDone, R(RtTransPaletteDone)},
    {RoutineOutEmbedFinish, R(RtEmbedFinish)},
    {RoutineOutChars, R(RtChars)},
    {RoutineOutSectionFlags, R(RtSectionFlags)},
    {RoutineOutEmbedRange, R(RtEmbedRange)},
    {RoutineOutEmbedEnd, R(RtEmbedEnd)},
};

}  // namespace

void BindRoutines(const Module& module, FilterInstance* instance, Session* session) {
    uint32_t ignored = 0;
    // The defaults go in before the loop, so that the bindings set there are the ones that remain.
    // The value written to ignored is not used.
    module.LocalUp(0, &ignored, instance);  // every other slot: SODummy
    for (const Binding& b : kBindings) module.SetSoRtn(b.id, b.routine, instance);
    // Only the address is stored, so the Session must stay alive and in place for as long as the
    // instance can call out. The second user value is 0, and the routines above leave it unnamed
    // and unread.
    module.SetUser(reinterpret_cast<uintptr_t>(session), 0, instance);
}

}  // namespace pnghost

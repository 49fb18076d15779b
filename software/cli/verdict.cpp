#include "cli/verdict.h"

#include "control/sm_b.h"

Verdict verdict_of_read(const DFU::DeviceInfo& info, const Device::FW_Info& carried)
{
    switch (SM_B::judge(info, carried.product.type, carried.revision)) {
    case SM_B::Judgement::blank_OTP:
    case SM_B::Judgement::not_valid:
        return Verdict::no_identity;
    case SM_B::Judgement::other_product:
        return Verdict::other_product;
    case SM_B::Judgement::differing_revision:
        return Verdict::upgrade;
    case SM_B::Judgement::same_revision:
        break;
    }
    return Verdict::current;
}

Verdict verdict_of_failure(DFU::RunFailure failure)
{
    switch (failure) {
    case DFU::RunFailure::read_protected:
        return Verdict::read_protected;
    case DFU::RunFailure::access_denied:
        return Verdict::access_denied;
    case DFU::RunFailure::no_driver:
        return Verdict::no_driver;
    case DFU::RunFailure::busy:
        return Verdict::busy;
    case DFU::RunFailure::open_fails:
        return Verdict::open_fails;
    case DFU::RunFailure::no_answer:
        return Verdict::not_answering;
    case DFU::RunFailure::none:
    case DFU::RunFailure::unknown:
    case DFU::RunFailure::cannot_run:
    case DFU::RunFailure::not_carried:
        break;
    }
    return Verdict::unreadable;
}

QString verdict_key(Verdict verdict)
{
    switch (verdict) {
    case Verdict::upgrade:
        return QStringLiteral("upgrade");
    case Verdict::current:
        return QStringLiteral("current");
    case Verdict::other_product:
        return QStringLiteral("other-product");
    case Verdict::no_identity:
        return QStringLiteral("no-identity");
    case Verdict::read_protected:
        return QStringLiteral("read-protected");
    case Verdict::access_denied:
        return QStringLiteral("access-denied");
    case Verdict::no_driver:
        return QStringLiteral("no-driver");
    case Verdict::busy:
        return QStringLiteral("busy");
    case Verdict::open_fails:
        return QStringLiteral("open-fails");
    case Verdict::not_answering:
        return QStringLiteral("not-answering");
    case Verdict::unreadable:
        return QStringLiteral("unreadable");
    case Verdict::duplicate_serial:
        return QStringLiteral("duplicate-serial");
    case Verdict::no_serial:
        return QStringLiteral("no-serial");
    }
    return QString();
}

QString verdict_text(Verdict verdict, const Device::FW_Info& carried)
{
    switch (verdict) {
    case Verdict::upgrade:
        return QStringLiteral("upgrade to %1").arg(carried.revision);
    case Verdict::current:
        return QStringLiteral("already current");
    case Verdict::other_product:
        return QStringLiteral("another product: not written");
    case Verdict::no_identity:
        return QStringLiteral("no product identity: not written");
    case Verdict::read_protected:
        return QStringLiteral("read-protected: left as it is");
    case Verdict::access_denied:
        return QStringLiteral("cannot be opened: access denied (no udev rule for this user)");
    case Verdict::no_driver:
        return QStringLiteral("cannot be opened: no driver bound that dfu-util can use (WinUSB)");
    case Verdict::busy:
        return QStringLiteral("cannot be opened: another program holds it");
    case Verdict::open_fails:
        return QStringLiteral("cannot be opened");
    case Verdict::not_answering:
        return QStringLiteral("does not answer");
    case Verdict::unreadable:
        return QStringLiteral("its identity cannot be read");
    case Verdict::duplicate_serial:
        return QStringLiteral("another unit has the same serial: neither is used");
    case Verdict::no_serial:
        return QStringLiteral("no serial number: not used");
    }
    return QString();
}

bool is_usable(Verdict verdict)
{
    return verdict == Verdict::upgrade || verdict == Verdict::current;
}

/*
 * Registers functions, not forms: a dialog is built only when its function is called.
 */
#include "KindTestFormUnit.h"

#include "HandTestFormUnit.h"
#include "KindSelectUnit.h"
#include "MainFormUnit.h"
#include "MemberTestFormUnit.h"

void RegisterKindTestForms()
{
    SetKindTestDialog(MemberInterfaceKind, ShowMemberTestForm);
    SetKindTestDialog(HandInterfaceKind, ShowHandTestForm);
}

# SPDX-License-Identifier: MIT
"""The parameter block's fields as attributes: ``e.fields.focus_offset = -12``.
Reading gives an int or a str, or None while the field is unset (a 16-bit
field holding -1 reads as None); assigning None unsets it.  Changes stay in
memory until e.store() (or e.commit(), which stores them first)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Iterator, Optional, Tuple, Union

from . import _capi

if TYPE_CHECKING:
    from ._session import Eeprom

WORD_FIELDS = ("calib_temp", "focus_offset", "zoom_offset", "zoom1_offset", "zoom2_offset",
               "image_center_x", "image_center_y")
TEXT_FIELDS = ("serialnumber", "front_serialnumber", "site_id")
FORMAT_FIELDS = ("dpc_data_format", "misc_data_format")
NAMES = ("optics",) + WORD_FIELDS + TEXT_FIELDS + FORMAT_FIELDS + ("mcu_layout",)

MCU_LAYOUT_BASIC = 0xBBBB
MCU_LAYOUT_EXTENDED = 0xCCCC


def optics_names() -> Tuple[str, ...]:
    """The optics table, by index."""
    names = []
    while (name := _capi.get_optics_name(len(names))) is not None:
        names.append(name.decode())
    return tuple(names)


def _c(name: str) -> Any:
    return getattr(_capi, "lensunit_eeprom_" + name)


class Fields:
    """The fields of the session's in-memory parameter block."""

    __slots__ = ("_session",)

    def __init__(self, session: "Eeprom") -> None:
        object.__setattr__(self, "_session", session)

    def __dir__(self) -> Iterator[str]:
        return iter(NAMES)

    def __getattr__(self, name: str) -> Union[int, str, None]:
        session = object.__getattribute__(self, "_session")
        if name not in NAMES:
            raise AttributeError(f"no field {name!r}; fields: {', '.join(NAMES)}")
        session._check_owner("get " + name)
        if name in WORD_FIELDS:
            value = int(_c("get_" + name)())
            return None if value == -1 else value
        if name in TEXT_FIELDS or name == "optics":
            text = _c("get_" + name)()
            return None if text is None else text.decode("utf-8", "backslashreplace")
        if name in FORMAT_FIELDS:
            value = int(_c("get_" + name)())
            return None if value == 0xFF else value
        marker = int(_capi.lensunit_eeprom_get_mcu_layout())
        return None if marker == 0xFFFF else marker

    def __setattr__(self, name: str, value: Union[int, str, None]) -> None:
        session: "Eeprom" = object.__getattribute__(self, "_session")
        if name not in NAMES:
            raise AttributeError(f"no field {name!r}; fields: {', '.join(NAMES)}")
        what = "set " + name
        if name == "mcu_layout":
            marker = 0xFFFF if value is None else int(value)
            session._change(what, _capi.lensunit_eeprom_set_mcu_layout, marker)
        elif value is None:
            session._change("unset field", _capi.lensunit_eeprom_unset_field, name.encode())
        elif name == "optics" and isinstance(value, int):
            text = _capi.get_optics_name(value) if value >= 0 else None
            session._change(what, _capi.lensunit_eeprom_set_optics, text or str(value).encode())
        elif name in TEXT_FIELDS or name == "optics":
            if not isinstance(value, str):
                raise TypeError(f"{name} takes a str or None, not {type(value).__name__}")
            session._change(what, _c("set_" + name), value.encode())
        else:
            number = int(value)  # type: ignore[arg-type]
            if name in WORD_FIELDS and not -32768 <= number <= 32767:
                raise ValueError(f"{name} takes -32768 to 32767, not {number}")
            session._change(what, _c("set_" + name), number)

    @property
    def optics_index(self) -> Optional[int]:
        """The optics as its index in the optics table; None while unset."""
        name = self.optics
        return None if name is None else int(_capi.get_optics_number(str(name).encode()))

    def as_dict(self) -> Dict[str, Union[int, str, None]]:
        return {name: getattr(self, name) for name in NAMES}

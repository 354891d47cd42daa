# SPDX-License-Identifier: MIT
# bash completion for lensunit-eeprom: commands, options, field names, block
# kinds, optics names and files.  The commands, options, fields and optics
# come from the tool's own help, so the completion offers what the installed
# tool accepts.

# The help of the tool at $1 (and of its command $2), cached per shell.
_lensunit_eeprom_help() {
    local key="$1 $2"
    if [[ "${_lensunit_eeprom_help_key-}" != "$key" ]]; then
        if [[ -n $2 ]]; then
            _lensunit_eeprom_help_text=$("$1" help "$2" 2>/dev/null)
        else
            _lensunit_eeprom_help_text=$("$1" --help 2>/dev/null)
        fi
        _lensunit_eeprom_help_key=$key
    fi
    printf '%s\n' "$_lensunit_eeprom_help_text"
}

# The indented lines under the line $1 of the help.
_lensunit_eeprom_block() {
    awk -v title="$1" '$0 == title { inside = 1; next } inside && !/^ / { exit } inside'
}

_lensunit_eeprom_commands() {
    _lensunit_eeprom_help "$1" | _lensunit_eeprom_block "Commands:" |
        awk '/^  [a-z]/ { print $1 }'
}

# A comma-separated list of the help: Fields or Optics.
_lensunit_eeprom_list() {
    _lensunit_eeprom_help "$1" "$2" | _lensunit_eeprom_block "$3:" | tr ',' '\n' |
        awk 'NF { print $1 }'
}

_lensunit_eeprom_global_options() {
    _lensunit_eeprom_help "$1" | _lensunit_eeprom_block "Options:" |
        grep -o -- '--[a-z][a-z-]*' | sort -u
}

# The options of a command: those of its usage line.
_lensunit_eeprom_command_options() {
    _lensunit_eeprom_help "$1" "$2" | awk '/^Usage:/ { print; exit }' |
        grep -o -- '--[a-z][a-z-]*' | sort -u
}

_lensunit_eeprom_files() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    if [[ $2 == dirs ]]; then
        COMPREPLY=($(compgen -d -- "$1"))
    else
        COMPREPLY=($(compgen -f -- "$1"))
        [[ $2 == dash && -z $1 ]] && COMPREPLY+=(-)
    fi
}

_lensunit_eeprom() {
    local tool=${COMP_WORDS[0]}
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # FIELD=VALUE: the word as typed, whatever COMP_WORDBREAKS split off.
    local line=${COMP_LINE:0:COMP_POINT} typed=
    [[ $line =~ [^[:space:]]*$ ]] && typed=${BASH_REMATCH[0]}

    case $prev in
        --root) _lensunit_eeprom_files "$cur" dirs; return ;;
        --image) _lensunit_eeprom_files "$cur"; return ;;
        --bus | --size | --dev | --used | --wait) return ;;
        --from) COMPREPLY=($(compgen -W "eeprom mirror" -- "$cur")); return ;;
    esac

    # The command, and the words after it that are not options.
    local i word command= args=() skip=
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $skip ]]; then skip=; continue; fi
        case $word in
            --bus | --size | --dev | --used | --wait | --root | --image | --from) skip=1 ;;
            -*) ;;
            *) if [[ -z $command ]]; then command=$word; else args+=("$word"); fi ;;
        esac
    done
    # Words split at '=' (serialnumber = X) are one argument to set.
    [[ $command == set ]] && args=()

    if [[ $cur == -* ]]; then
        local options
        options="$(_lensunit_eeprom_global_options "$tool")"
        [[ -n $command ]] && options+=$'\n'"$(_lensunit_eeprom_command_options "$tool" "$command")"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$(_lensunit_eeprom_commands "$tool")" -- "$cur"))
        return
    fi

    local kinds="dpc acc-cal misc"
    case $command:${#args[@]} in
        get:*) COMPREPLY=($(compgen -W "$(_lensunit_eeprom_list "$tool" get Fields)" -- "$cur")) ;;
        set:*) _lensunit_eeprom_assignment "$tool" "$typed" ;;
        apply:0 | batch:0) _lensunit_eeprom_files "$cur" dash ;;
        import:0 | export:0) COMPREPLY=($(compgen -W "$kinds param" -- "$cur")) ;;
        import:1) _lensunit_eeprom_files "$cur" dash ;;
        export:1) _lensunit_eeprom_files "$cur" dash ;;
        checksum:0 | remove:0) COMPREPLY=($(compgen -W "$kinds" -- "$cur")) ;;
        backup:0 | restore:0) _lensunit_eeprom_files "$cur" ;;
        mcu:0) COMPREPLY=($(compgen -W "read magic write" -- "$cur")) ;;
        sim:0) COMPREPLY=($(compgen -W "create" -- "$cur")) ;;
        sim:1) _lensunit_eeprom_files "$cur" dirs ;;
        help:0) COMPREPLY=($(compgen -W "$(_lensunit_eeprom_commands "$tool")" -- "$cur")) ;;
    esac
}

# set: FIELD= first, then the values a field knows (optics names, layouts).
_lensunit_eeprom_assignment() {
    local tool=$1 typed=$2
    if [[ $typed != *=* ]]; then
        compopt -o nospace 2>/dev/null
        COMPREPLY=($(compgen -S = -W "$(_lensunit_eeprom_list "$tool" set Fields)" -- "$typed"))
        return
    fi
    local field=${typed%%=*} value=${typed#*=} values=
    case $field in
        optics) values=$(_lensunit_eeprom_list "$tool" set Optics) ;;
        mcu_layout) values="basic extended" ;;
    esac
    COMPREPLY=($(compgen -W "$values" -- "$value"))
    # Where '=' does not break words, the word to replace is FIELD=VALUE.
    if [[ $COMP_WORDBREAKS != *=* ]]; then
        COMPREPLY=("${COMPREPLY[@]/#/$field=}")
    fi
}

complete -F _lensunit_eeprom lensunit-eeprom

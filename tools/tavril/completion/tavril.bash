# bash completion for tavril(1).
#
# The subcommands, their options and what each option's value is come from
# `tavril completion-words`; type, class and permission names from the policy
# file or sources on the line, through `tavril completion-names` (each name
# ended by a NUL byte, so that names with spaces, quotes or newlines arrive
# whole and are inserted quoted). Nothing here lists an option by hand.

# _tavril_dequote WORD: the word as the command will see it (quotes removed,
# a leading ~ expanded), into _tavril_word. A word that could run something
# when evaluated ($, `, parentheses, redirections) is taken as it stands.
_tavril_dequote() {
    _tavril_word=$1
    case $1 in
        *[\$\`\(\)\;\&\|\<\>\!]* | *$'\n'*) return ;;
    esac
    local - parts=()
    set -f
    eval "parts=( $1 )" 2>/dev/null && ((${#parts[@]} == 1)) && _tavril_word=${parts[0]}
}

# _tavril_names PREFIX ARGS...: the names `tavril completion-names ARGS...`
# prints that start with PREFIX, quoted for the line, into COMPREPLY.
_tavril_names() {
    local prefix=$1 name quoted
    shift
    ((${#_tavril_inputs[@]})) || return
    # A prefix typed after an opening quote is matched without it.
    case $prefix in
        \'* | \"*) prefix=${prefix:1} ;;
    esac
    while IFS= read -r -d '' name; do
        [[ $name == "$prefix"* ]] || continue
        printf -v quoted '%q' "$name"
        COMPREPLY+=("$quoted")
    done < <("$_tavril_cmd" completion-names "$@" -- "${_tavril_inputs[@]}" 2>/dev/null)
}

# _tavril_take KIND WORD: notes a value on the line that later words need
# (in the caller's _tavril_inputs and class).
_tavril_take() {
    _tavril_dequote "$2"
    case $1 in
        input) _tavril_inputs+=("$_tavril_word") ;;
        class) class=$_tavril_word ;;
    esac
}

# _tavril_next_operand: counts an operand in the caller's npos, unless it is
# the last, repeating one (SOURCES...).
_tavril_next_operand() {
    local last=$((${#poskind[@]} - 1))
    ((last >= 0 && npos >= last)) && [[ ${posrep[last]} == + ]] && return
    ((++npos))
}

_tavril() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local _tavril_cmd=${COMP_WORDS[0]} _tavril_word
    local -a _tavril_inputs=()
    COMPREPLY=()
    _tavril_dequote "$_tavril_cmd"
    _tavril_cmd=$_tavril_word

    # The subcommand: the first word that is not an option.
    local i sub="" subi=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -*) ;;
            *) sub=${COMP_WORDS[i]} subi=$i && break ;;
        esac
    done
    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$("$_tavril_cmd" completion-words 2>/dev/null)" -- "$cur")
        fi
        return
    fi

    # Its options and operands, with the kind of value each takes.
    local word kind rep
    local -A optkind=()
    local -a poskind=() posrep=()
    while IFS=$'\t' read -r word kind rep; do
        if [[ $word == -* ]]; then
            optkind[$word]=$kind
        else
            poskind+=("$kind")
            posrep+=("$rep")
        fi
    done < <("$_tavril_cmd" completion-words "$sub" 2>/dev/null)

    # The words of the line but the one at the cursor: the policy inputs
    # (after the cursor too: `--sender <TAB> policy.bin`), the class, and the
    # operand the cursor stands at. --opt=value arrives as three words:
    # --opt = value.
    local class="" npos=0 cursor_pos=0 n=${#COMP_WORDS[@]} at
    for ((i = subi + 1; i < n; i++)); do
        word=${COMP_WORDS[i]}
        if ((i == COMP_CWORD)); then
            cursor_pos=$npos
            [[ $word == -* ]] || _tavril_next_operand
            continue
        fi
        if [[ $word == -* ]]; then
            kind=${optkind[$word]-flag}
            [[ $kind == flag ]] && continue
            ((++i < n && i != COMP_CWORD)) || continue
            if [[ ${COMP_WORDS[i]} == = ]]; then
                ((++i < n && i != COMP_CWORD)) || continue
            fi
            _tavril_take "$kind" "${COMP_WORDS[i]}"
        else
            at=$npos
            ((at < ${#poskind[@]})) || at=$((${#poskind[@]} - 1))
            ((at >= 0)) && _tavril_take "${poskind[at]}" "$word"
            _tavril_next_operand
        fi
    done

    # What the word at the cursor is.
    local want=""
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [[ $cur == = && $prev == -* ]]; then
        want=${optkind[$prev]-} cur=""
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        want=${optkind[${COMP_WORDS[COMP_CWORD - 2]}]-}
    elif ((COMP_CWORD > subi + 1)) && [[ $prev == -* && -n ${optkind[$prev]-} && ${optkind[$prev]} != flag ]]; then
        want=${optkind[$prev]}
    elif [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${!optkind[*]}" -- "$cur")
        return
    else
        at=$cursor_pos
        ((at < ${#poskind[@]})) || at=$((${#poskind[@]} - 1))
        ((at >= 0)) && want=${poskind[at]}
    fi

    case $want in
        input | output)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        type) _tavril_names "$cur" --types ;;
        class) _tavril_names "$cur" --classes ;;
        permission) [[ -n $class ]] && _tavril_names "$cur" --permissions "$class" ;;
    esac
    return 0
}

complete -F _tavril tavril

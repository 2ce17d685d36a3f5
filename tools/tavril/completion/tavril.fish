# fish completion for tavril(1).
#
# The subcommands, their options and what each option's value is come from
# `tavril completion-words`; type, class and permission names from the policy
# file or sources on the line, through `tavril completion-names` (each name
# ended by a NUL byte). fish takes one candidate a line, with a tab before its
# description, so a name that holds a newline or a tab is left out rather
# than offered in pieces.

function __tavril_names --description 'names from the policy on the line'
    set -l inputs $argv[1..-1]
    set -l query
    while set -q inputs[1]; and test "$inputs[1]" != --
        set -a query $inputs[1]
        set -e inputs[1]
    end
    set -e inputs[1]
    set -q inputs[1]; or return
    for name in (command $__tavril_cmd completion-names $query -- $inputs 2>/dev/null | string split0)
        string match -qr '[\n\t]' -- $name; or printf '%s\n' $name
    end
end

function __tavril_complete --description 'completion for tavril'
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -g __tavril_cmd $tokens[1]
    set -e tokens[1]

    # The subcommand: the first word that is not an option.
    set -l sub
    while set -q tokens[1]
        if string match -q -- '-*' $tokens[1]
            set -e tokens[1]
        else
            set sub $tokens[1]
            set -e tokens[1]
            break
        end
    end
    if test -z "$sub"
        if string match -q -- '-*' $cur
            printf '%s\n' --help --version
        else
            command $__tavril_cmd completion-words 2>/dev/null
        end
        return
    end

    # Its options and operands, with the kind of value each takes.
    set -l opts
    set -l optkinds
    set -l poskinds
    set -l posreps
    for line in (command $__tavril_cmd completion-words $sub 2>/dev/null)
        set -l f (string split \t -- $line)
        if string match -q -- '-*' $f[1]
            set -a opts $f[1]
            set -a optkinds $f[2]
        else
            set -a poskinds $f[2]
            if test (count $f) -ge 3
                set -a posreps $f[3]
            else
                set -a posreps -
            end
        end
    end

    # The words before the cursor: the policy inputs, the class, and how many
    # operands are given.
    set -l inputs
    set -l class
    set -l npos 0
    set -l want
    set -l i 1
    while test $i -le (count $tokens)
        set -l word $tokens[$i]
        set -l kind
        set -l value
        if string match -q -- '-*=*' $word
            set -l parts (string split -m1 = -- $word)
            set word $parts[1]
            set value $parts[2]
        end
        if string match -q -- '-*' $word
            set -l at (contains -i -- $word $opts)
            set kind flag
            test -n "$at"; and set kind $optkinds[$at]
            if test $kind != flag; and not set -q value[1]
                set i (math $i + 1)
                if test $i -gt (count $tokens)
                    set want $kind
                    break
                end
                set value $tokens[$i]
            end
        else
            set -l at (math $npos + 1)
            test $at -gt (count $poskinds); and set at (count $poskinds)
            if test $at -ge 1
                set kind $poskinds[$at]
                set value $word
                test "$posreps[$at]" = +; or set npos (math $npos + 1)
            end
        end
        switch "$kind"
            case input
                set -a inputs $value
            case class
                set class $value
        end
        set i (math $i + 1)
    end

    # The policy inputs after the cursor count too: `--sender <TAB> policy.bin`.
    begin
        set -l all (commandline -o)
        set -l first (math (count (commandline -opc)) + 2)
        set -l n $npos
        set -l j $first
        while test $j -le (count $all)
            set -l word $all[$j]
            if string match -q -- '-*' $word
                set -l at (contains -i -- (string split -m1 = -- $word)[1] $opts)
                if test -n "$at"; and test $optkinds[$at] != flag; and not string match -q -- '*=*' $word
                    set j (math $j + 1)
                    test $optkinds[$at] = input; and set -q all[$j]; and set -a inputs $all[$j]
                end
            else
                set -l at (math $n + 1)
                test $at -gt (count $poskinds); and set at (count $poskinds)
                if test $at -ge 1
                    test $poskinds[$at] = input; and set -a inputs $word
                    test "$posreps[$at]" = +; or set n (math $n + 1)
                end
            end
            set j (math $j + 1)
        end
    end

    if test -z "$want"
        if string match -q -- '-*=*' $cur
            set -l parts (string split -m1 = -- $cur)
            set -l at (contains -i -- $parts[1] $opts)
            test -n "$at"; and set want $optkinds[$at]
            set -l prefix $parts[1]=
            for c in (__tavril_want "$want" "$class" -- $inputs)
                echo $prefix$c
            end
            return
        else if string match -q -- '-*' $cur
            printf '%s\n' $opts
            return
        else
            set -l at (math $npos + 1)
            test $at -gt (count $poskinds); and set at (count $poskinds)
            test $at -ge 1; and set want $poskinds[$at]
        end
    end
    __tavril_want "$want" "$class" -- $inputs
end

# __tavril_want KIND CLASS -- INPUTS...: the candidates for a value of KIND.
function __tavril_want
    set -l want $argv[1]
    set -l class $argv[2]
    set -l inputs $argv[4..-1]
    switch "$want"
        case input output
            __fish_complete_path (commandline -ct)
        case type
            __tavril_names --types -- $inputs
        case class
            __tavril_names --classes -- $inputs
        case permission
            test -n "$class"; and __tavril_names --permissions $class -- $inputs
    end
end

complete -c tavril -f -a '(__tavril_complete)'

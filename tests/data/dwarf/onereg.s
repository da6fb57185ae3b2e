# Made by: gcc -m32 -O2 -gdwarf-4 -fno-pie -fno-pic -fno-asynchronous-unwind-tables
# -fno-var-tracking-assignments -S onereg.c, then edited by hand: the
# location lists below, the parameter gappy, and labels for the offsets
# in .debug_info that the new DIE moves.
	.file	"onereg.c"
	.text
.Ltext0:
	.cfi_sections	.debug_frame
	.file 1 "onereg.c"
	.p2align 4
	.globl	sum
	.type	sum, @function
sum:
.LVL0:
.LFB0:
	.loc 1 5 1 view -0
	.cfi_startproc
	.loc 1 6 3 view .LVU1
	.loc 1 7 3 view .LVU2
.LBB2:
	.loc 1 7 8 view .LVU3
	.loc 1 7 21 view .LVU4
.LBE2:
	.loc 1 5 1 is_stmt 0 view .LVU5
	movl	8(%esp), %edx
.LVL1:
.LBB3:
	.loc 1 7 21 view .LVU6
	testl	%edx, %edx
	jle	.L4
	movl	4(%esp), %eax
	leal	(%eax,%edx,4), %ecx
.LBE3:
	.loc 1 6 7 view .LVU7
	xorl	%edx, %edx
.LVL2:
	.p2align 4,,10
	.p2align 3
.L3:
.LBB4:
	.loc 1 7 31 is_stmt 1 discriminator 3 view .LVU8
	.loc 1 7 37 is_stmt 0 discriminator 3 view .LVU9
	addl	(%eax), %edx
	.loc 1 7 27 is_stmt 1 discriminator 3 view .LVU10
	.loc 1 7 21 discriminator 3 view .LVU11
	addl	$4, %eax
	cmpl	%ecx, %eax
	jne	.L3
.LBE4:
	.loc 1 9 1 is_stmt 0 view .LVU12
	movl	%edx, %eax
	ret
.LVL3:
	.p2align 4,,10
	.p2align 3
.L4:
	.loc 1 6 7 view .LVU13
	xorl	%edx, %edx
.LVL4:
	.loc 1 8 3 is_stmt 1 view .LVU14
	.loc 1 9 1 is_stmt 0 view .LVU15
	movl	%edx, %eax
	ret
	.cfi_endproc
.LFE0:
	.size	sum, .-sum
.Letext0:
	.section	.debug_info,"",@progbits
.Ldebug_info0:
	.long	.Lcu_end-.Lcu_start
.Lcu_start:
	.value	0x4
	.long	.Ldebug_abbrev0
	.byte	0x4
	.uleb128 0x1
	.long	.LASF0
	.byte	0xc
	.long	.LASF1
	.long	.LASF2
	.long	.Ltext0
	.long	.Letext0-.Ltext0
	.long	.Ldebug_line0
	.uleb128 0x2
	.string	"sum"
	.byte	0x1
	.byte	0x4
	.byte	0x5
	.long	.Ltype_int-.Ldebug_info0
	.long	.LFB0
	.long	.LFE0-.LFB0
	.uleb128 0x1
	.byte	0x9c
	.long	.Ltype_int-.Ldebug_info0
	.uleb128 0x3
	.string	"p"
	.byte	0x1
	.byte	0x4
	.byte	0x14
	.long	.Ltype_ptr-.Ldebug_info0
	.uleb128 0x2
	.byte	0x91
	.sleb128 0
	.uleb128 0x4
	.string	"n"
	.byte	0x1
	.byte	0x4
	.byte	0x1b
	.long	.Ltype_int-.Ldebug_info0
	.long	.LLST0
	.long	.LVUS0
	# a copy of n whose list has a gap
	.uleb128 0x4
	.string	"gappy"
	.byte	0x1
	.byte	0x4
	.byte	0x1b
	.long	.Ltype_int-.Ldebug_info0
	.long	.LLST1
	.long	.LVUS0
	.uleb128 0x5
	.long	.LASF3
	.byte	0x1
	.byte	0x6
	.byte	0x7
	.long	.Ltype_int-.Ldebug_info0
	.uleb128 0x1
	.byte	0x52
	.uleb128 0x6
	.long	.Ldebug_ranges0+0
	.uleb128 0x7
	.string	"i"
	.byte	0x1
	.byte	0x7
	.byte	0xc
	.long	.Ltype_int-.Ldebug_info0
	.byte	0
	.byte	0
.Ltype_int:
	.uleb128 0x8
	.byte	0x4
	.byte	0x5
	.string	"int"
.Ltype_const:
	.uleb128 0x9
	.long	.Ltype_int-.Ldebug_info0
.Ltype_ptr:
	.uleb128 0xa
	.byte	0x4
	.long	.Ltype_const-.Ldebug_info0
	.byte	0
.Lcu_end:
	.section	.debug_abbrev,"",@progbits
.Ldebug_abbrev0:
	.uleb128 0x1
	.uleb128 0x11
	.byte	0x1
	.uleb128 0x25
	.uleb128 0xe
	.uleb128 0x13
	.uleb128 0xb
	.uleb128 0x3
	.uleb128 0xe
	.uleb128 0x1b
	.uleb128 0xe
	.uleb128 0x11
	.uleb128 0x1
	.uleb128 0x12
	.uleb128 0x6
	.uleb128 0x10
	.uleb128 0x17
	.byte	0
	.byte	0
	.uleb128 0x2
	.uleb128 0x2e
	.byte	0x1
	.uleb128 0x3f
	.uleb128 0x19
	.uleb128 0x3
	.uleb128 0x8
	.uleb128 0x3a
	.uleb128 0xb
	.uleb128 0x3b
	.uleb128 0xb
	.uleb128 0x39
	.uleb128 0xb
	.uleb128 0x27
	.uleb128 0x19
	.uleb128 0x49
	.uleb128 0x13
	.uleb128 0x11
	.uleb128 0x1
	.uleb128 0x12
	.uleb128 0x6
	.uleb128 0x40
	.uleb128 0x18
	.uleb128 0x2117
	.uleb128 0x19
	.uleb128 0x1
	.uleb128 0x13
	.byte	0
	.byte	0
	.uleb128 0x3
	.uleb128 0x5
	.byte	0
	.uleb128 0x3
	.uleb128 0x8
	.uleb128 0x3a
	.uleb128 0xb
	.uleb128 0x3b
	.uleb128 0xb
	.uleb128 0x39
	.uleb128 0xb
	.uleb128 0x49
	.uleb128 0x13
	.uleb128 0x2
	.uleb128 0x18
	.byte	0
	.byte	0
	.uleb128 0x4
	.uleb128 0x5
	.byte	0
	.uleb128 0x3
	.uleb128 0x8
	.uleb128 0x3a
	.uleb128 0xb
	.uleb128 0x3b
	.uleb128 0xb
	.uleb128 0x39
	.uleb128 0xb
	.uleb128 0x49
	.uleb128 0x13
	.uleb128 0x2
	.uleb128 0x17
	.uleb128 0x2137
	.uleb128 0x17
	.byte	0
	.byte	0
	.uleb128 0x5
	.uleb128 0x34
	.byte	0
	.uleb128 0x3
	.uleb128 0xe
	.uleb128 0x3a
	.uleb128 0xb
	.uleb128 0x3b
	.uleb128 0xb
	.uleb128 0x39
	.uleb128 0xb
	.uleb128 0x49
	.uleb128 0x13
	.uleb128 0x2
	.uleb128 0x18
	.byte	0
	.byte	0
	.uleb128 0x6
	.uleb128 0xb
	.byte	0x1
	.uleb128 0x55
	.uleb128 0x17
	.byte	0
	.byte	0
	.uleb128 0x7
	.uleb128 0x34
	.byte	0
	.uleb128 0x3
	.uleb128 0x8
	.uleb128 0x3a
	.uleb128 0xb
	.uleb128 0x3b
	.uleb128 0xb
	.uleb128 0x39
	.uleb128 0xb
	.uleb128 0x49
	.uleb128 0x13
	.byte	0
	.byte	0
	.uleb128 0x8
	.uleb128 0x24
	.byte	0
	.uleb128 0xb
	.uleb128 0xb
	.uleb128 0x3e
	.uleb128 0xb
	.uleb128 0x3
	.uleb128 0x8
	.byte	0
	.byte	0
	.uleb128 0x9
	.uleb128 0x26
	.byte	0
	.uleb128 0x49
	.uleb128 0x13
	.byte	0
	.byte	0
	.uleb128 0xa
	.uleb128 0xf
	.byte	0
	.uleb128 0xb
	.uleb128 0xb
	.uleb128 0x49
	.uleb128 0x13
	.byte	0
	.byte	0
	.byte	0
	.section	.debug_loc,"",@progbits
.Ldebug_loc0:
.LVUS0:
	.uleb128 0
	.uleb128 .LVU6
	.uleb128 .LVU6
	.uleb128 .LVU8
	.uleb128 .LVU13
	.uleb128 .LVU14
.LLST0:
	# n in edx wherever sum has code, in two pieces
	.long	.LFB0-.Ltext0
	.long	.LVL2-.Ltext0
	.value	0x1
	.byte	0x52
	.long	.LVL2-.Ltext0
	.long	.LFE0-.Ltext0
	.value	0x1
	.byte	0x52
	.long	0
	.long	0
.LLST1:
	# the same, with a gap: left out
	.long	.LFB0-.Ltext0
	.long	.LVL1-.Ltext0
	.value	0x1
	.byte	0x52
	.long	.LVL2-.Ltext0
	.long	.LFE0-.Ltext0
	.value	0x1
	.byte	0x52
	.long	0
	.long	0
	.section	.debug_aranges,"",@progbits
	.long	0x1c
	.value	0x2
	.long	.Ldebug_info0
	.byte	0x4
	.byte	0
	.value	0
	.value	0
	.long	.Ltext0
	.long	.Letext0-.Ltext0
	.long	0
	.long	0
	.section	.debug_ranges,"",@progbits
.Ldebug_ranges0:
	.long	.LBB2-.Ltext0
	.long	.LBE2-.Ltext0
	.long	.LBB3-.Ltext0
	.long	.LBE3-.Ltext0
	.long	.LBB4-.Ltext0
	.long	.LBE4-.Ltext0
	.long	0
	.long	0
	.section	.debug_line,"",@progbits
.Ldebug_line0:
	.section	.debug_str,"MS",@progbits,1
.LASF1:
	.string	"onereg.c"
.LASF3:
	.string	"total"
.LASF0:
	.string	"GNU C17 12.2.0 -m32 -mtune=generic -march=i686 -gdwarf-4 -O2 -fno-pic -fno-asynchronous-unwind-tables -fno-var-tracking-assignments"
.LASF2:
	.string	"."
	.ident	"GCC: (Debian 12.2.0-14+deb12u1) 12.2.0"
	.section	.note.GNU-stack,"",@progbits
